#pragma once
// What a relay connection calls: the hub that knows which device is online where, who
// asked whom and who is paired with whom. RelayHub keeps all of it in this process;
// ClusterHub shares it with other nodes through Redis.
#include "server/base/clock.hpp"
#include "server/base/message_json.hpp"
#include "server/limits/rate_limits.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovrel {

// One WebSocket message as it goes out; shared when the same bytes go to a peer unchanged.
struct RelayMessage {
    bool binary = false;
    std::string data;
};
using RelayMessagePtr = std::shared_ptr<const RelayMessage>;

RelayMessagePtr make_text(std::string text);

// A device's text message, parsed once for every step that looks at it.
struct ControlText {
    RelayMessagePtr message;
    nlohmann::ordered_json json;  // an object, or discarded: not JSON, too large or too deep
    std::string type;             // its "type" when a string, else empty (then it is ignored)

    // Parses `message` unless it is over `max_bytes`.
    static ControlText read(RelayMessagePtr message, std::size_t max_bytes);
    // A string member, or nothing when it is absent or of another type.
    const std::string* string_member(const char* name) const;
};

// An admitted connection. Both calls are made under the hub's lock, from any
// thread: they only queue work and must never block or call back into the hub.
class RelayPeer {
public:
    virtual ~RelayPeer() = default;
    // Sends `message` as it is, after everything delivered before. Nothing queued is ever
    // left out or replaced: the relay cannot tell what a sealed message holds (a frame, the
    // clipboard, a frame that later ones build on). A device too far behind is disconnected
    // instead, and keeping stale frames off a slow link is the sharing end's job.
    virtual void deliver(RelayMessagePtr message) = 0;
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
    std::size_t max_pake_bytes = 1024;   // a message of the PIN proof (the largest is ~150)
    // A control message larger than this is ignored unread: the largest real one (a chat
    // line of 2000 escaped characters) is far below it, and parsing megabytes of nested
    // brackets would hold a relay thread for seconds.
    std::size_t max_text_bytes = 64 * 1024;
};

class Hub {
public:
    // The guard's answer to a requester while the target is guarded (Thai: "wrong PINs were
    // tried many times; please wait a moment and try again").
    static constexpr const char* pin_guard_text = "ลองใส่ PIN ผิดหลายครั้ง กรุณารอสักครู่แล้วลองใหม่";

    virtual ~Hub() = default;
    // Puts `peer` online as `device_id` and sends it ready. An older connection
    // of the same device is closed and leaves first. `address` is the key of the
    // per-address limits (an IPv4 address or an IPv6 /64).
    virtual void admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id,
                       const std::string& address) = 0;
    // A text message from an admitted peer (not yet known to be JSON), parsed with this
    // hub's size bound.
    virtual ControlText read_text(RelayMessagePtr message) const = 0;
    virtual void on_text(const RelayPeer& peer, const ControlText& text) = 0;
    void on_text(const RelayPeer& peer, const RelayMessagePtr& message) { on_text(peer, read_text(message)); }
    // Whether on_text() may wait on a shared store for `text`: then the connection makes
    // that call off its network thread and reads nothing more from the device until it is done.
    virtual bool waits_on_store(const ControlText&) const { return false; }
    // A binary message from an admitted peer: forwarded to its session peer, if any.
    virtual void on_binary(const RelayPeer& peer, const RelayMessagePtr& message) = 0;
    // The peer's connection is gone (or replaced); its session and requests end. Never throws.
    virtual void leave(const RelayPeer& peer) = 0;
    // leave() in two steps: the hub forgets `peer` now, and what it returns (nothing when all
    // is done) tells a shared store later, off the network thread, without holding the peer.
    virtual std::function<void()> forget(const RelayPeer& peer) {
        leave(peer);
        return nullptr;
    }
    // Drops requests left unanswered too long and forgets stale limits.
    virtual void sweep() = 0;
    // Disconnects every peer (server shutdown).
    virtual void disconnect_all(std::string_view reason) = 0;

    virtual std::size_t online() const = 0;
    virtual std::size_t sessions() const = 0;
};

}  // namespace tovrel
