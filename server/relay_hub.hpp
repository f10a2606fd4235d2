#pragma once
// The relay's shared state: which device is online on which connection, who
// asked whom, who is paired with whom, and what is forwarded where. It knows
// nothing of sockets; each admitted connection is a RelayPeer.
#include "clock.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "rate_limits.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovrel {

// One WebSocket message as it goes out; shared when the same bytes go to a peer unchanged.
struct RelayMessage {
    bool binary = false;
    std::string data;
};
using RelayMessagePtr = std::shared_ptr<const RelayMessage>;

RelayMessagePtr make_text(std::string text);

// An admitted connection. Both calls are made under the hub's lock, from any
// thread: they only queue work and must never block or call back into the hub.
class RelayPeer {
public:
    virtual ~RelayPeer() = default;
    // Sends after everything delivered before, in order.
    virtual void deliver(RelayMessagePtr message) = 0;
    // A screen frame: sent like deliver(), except that a newer frame takes its place while
    // it still waits at the end of the queue. A viewer on a slow link then gets the newest
    // picture next instead of a backlog that only grows older.
    virtual void deliver_frame(RelayMessagePtr message) { deliver(std::move(message)); }
    // Closes the connection soon; what is still queued may be lost.
    virtual void disconnect(std::string_view reason) = 0;
};

struct RelayRules {
    std::chrono::seconds request_timeout{60};  // an unanswered request is dropped after this
    BackoffRule backoff{};                     // per requester and target
    PinGuardRule pin_guard{};                  // per target, after wrong PINs from anyone
    RateLimit connect_per_address{30, std::chrono::seconds(60)};
    std::size_t max_field_length = 256;  // target, PIN
    std::size_t max_key_length = 1024;   // a public key in base64
    // A control message larger than this is ignored unread: the largest real one (a chat
    // line of 2000 escaped characters) is far below it, and parsing megabytes of nested
    // brackets would hold a relay thread for seconds.
    std::size_t max_text_bytes = 64 * 1024;
};

class RelayHub {
public:
    // The guard's answer to a requester while the target is guarded (Thai: "wrong PINs were
    // tried many times; please wait a moment and try again").
    static constexpr const char* pin_guard_text = "ลองใส่ PIN ผิดหลายครั้ง กรุณารอสักครู่แล้วลองใหม่";

    RelayHub(const Clock& clock, RelayRules rules, LogSink log, std::shared_ptr<Metrics> metrics = nullptr);

    // Puts `peer` online as `device_id` and sends it ready. An older connection
    // of the same device is closed and leaves first. `address` is the key of the
    // per-address limits (an IPv4 address or an IPv6 /64).
    void admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id, const std::string& address);
    // A text message from an admitted peer (not yet known to be JSON).
    void on_text(const RelayPeer& peer, const RelayMessagePtr& message);
    // A binary message from an admitted peer: forwarded to its session peer, if any.
    void on_binary(const RelayPeer& peer, const RelayMessagePtr& message);
    // The peer's connection is gone (or replaced); its session and requests end.
    void leave(const RelayPeer& peer);
    // Drops requests left unanswered too long and forgets stale limits.
    void sweep();
    // Disconnects every peer (server shutdown).
    void disconnect_all(std::string_view reason);

    std::size_t online() const;
    std::size_t sessions() const;

private:
    struct Device {
        std::shared_ptr<RelayPeer> peer;
        std::string address;
        std::optional<std::string> key;  // the latest key message, as we send it on
        std::string asking;               // target of this device's pending request
        Clock::time_point asked_at{};
        std::string asked_by;             // requester whose request waits at this device
        std::string paired;               // the other device of this device's session
        bool shares = false;              // this device accepted: its binary messages are screen frames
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
