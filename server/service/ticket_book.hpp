#pragma once
// Relay tickets: random, single use, short-lived and bound to the device they
// were issued to. Kept in memory only. Safe to use from several threads.
#include "server/base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovrel {

// Issues and redeems relay tickets: TicketBook in memory; a cluster keeps them in Redis.
class Tickets {
public:
    virtual ~Tickets() = default;
    virtual std::string issue(const std::string& device_id) = 0;
    // The device the ticket was issued to, when it is known and unexpired; it
    // can never be redeemed again either way.
    virtual std::optional<std::string> redeem(std::string_view ticket) = 0;
    // Forgets expired tickets.
    virtual void sweep() = 0;
};

class TicketBook final : public Tickets {
public:
    // A device holds at most `per_device` unused tickets; issuing another drops its oldest.
    explicit TicketBook(const Clock& clock, std::chrono::seconds lifetime = std::chrono::seconds(60),
                        std::size_t per_device = 8);

    std::string issue(const std::string& device_id) override;
    std::optional<std::string> redeem(std::string_view ticket) override;
    void sweep() override;
    std::size_t size() const;

private:
    struct Entry {
        std::string device_id;
        Clock::time_point expires;
        Clock::time_point issued;
    };

    const Clock& clock_;
    const std::chrono::seconds lifetime_;
    const std::size_t per_device_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> tickets_;
    std::unordered_map<std::string, std::size_t> per_device_count_;

    void erase(std::unordered_map<std::string, Entry>::iterator it);
};

}  // namespace tovrel
