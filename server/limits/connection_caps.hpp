#pragma once
// How many TCP connections the server holds, overall and per source address group
// (an IPv4 address, an IPv6 /64: one subscriber usually has a whole /64). A connection
// holds its slot from accept to close, across the upgrade to the relay.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovrel {

// 0: no limit.
struct ConnectionCapRule {
    std::size_t total = 20000;
    std::size_t per_address = 64;  // a NAT with many devices behind it needs room
};

class ConnectionCaps;

// Gives its place back when destroyed.
class ConnectionSlot {
public:
    ConnectionSlot(ConnectionCaps& caps, std::string group) : caps_(caps), group_(std::move(group)) {}
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    ConnectionCaps& caps_;
    const std::string group_;
};

// Safe to use from several threads; outlives every slot it gave.
class ConnectionCaps {
public:
    explicit ConnectionCaps(ConnectionCapRule rule) : rule_(rule) {}

    enum class Verdict { taken, total_full, address_full };
    // A slot for a connection from `group`, or nothing and why.
    std::unique_ptr<ConnectionSlot> take(const std::string& group, Verdict& verdict);

    std::size_t total() const;
    std::size_t from(const std::string& group) const;
    const ConnectionCapRule& rule() const { return rule_; }

private:
    friend class ConnectionSlot;
    void give_back(const std::string& group);

    const ConnectionCapRule rule_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> per_group_;
};

}  // namespace tovrel
