#pragma once
// The relay's shared state: which device is online on which connection, who
// asked whom, who is paired with whom, and what is forwarded where. It knows
// nothing of sockets; each admitted connection is a RelayPeer.
#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/base/metrics.hpp"
#include "server/hub/hub.hpp"
#include "server/limits/rate_limits.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovrel {

// The hub of a single server process: everything in memory, under one lock.
class RelayHub final : public Hub {
public:
    RelayHub(const Clock& clock, RelayRules rules, LogSink log, std::shared_ptr<Metrics> metrics = nullptr);

    void admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id,
               const std::string& address) override;
    ControlText read_text(RelayMessagePtr message) const override;
    using Hub::on_text;
    void on_text(const RelayPeer& peer, const ControlText& text) override;
    void on_binary(const RelayPeer& peer, const RelayMessagePtr& message) override;
    void leave(const RelayPeer& peer) override;
    void sweep() override;
    void disconnect_all(std::string_view reason) override;

    std::size_t online() const override;
    std::size_t sessions() const override;

private:
    struct Device {
        std::shared_ptr<RelayPeer> peer;
        std::string address;
        std::optional<std::string> key;  // the latest key message, as we send it on
        std::string asking;              // target of this device's pending request
        Clock::time_point asked_at{};
        std::string asked_by;  // requester whose request waits at this device
        std::string paired;    // the other device of this device's session
    };

    Device* find(const std::string& device_id);
    const std::string* id_of(const RelayPeer& peer) const;
    void send(Device& d, std::string text);
    void release(const std::string& id, Device& d, bool gone);
    void on_key(Device& d, const std::string* pub);
    void on_connect(const std::string& id, Device& d, const std::string* target, const std::string* pin);
    void on_accept(const std::string& id, Device& d);
    void on_reject(const std::string& id, Device& d, const std::string* reason);
    void on_new_pin(const std::string& id);
    void on_pake(const std::string& id, const Device& d, const RelayMessagePtr& message);
    void on_chat(const std::string& id, Device& d, const std::string* text);

    const Clock& clock_;
    const RelayRules rules_;
    LogSink log_;
    std::shared_ptr<Metrics> metrics_;
    RateLimiter connect_limiter_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Device> devices_;
    std::unordered_map<const RelayPeer*, std::string> ids_;
    ConnectBackoff backoff_;
    PinGuard pin_guard_;
    std::size_t sessions_ = 0;
};

}  // namespace tovrel
