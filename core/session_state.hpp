#pragma once
// The session fields a client end keeps (peer key, session key, role, peer, the latest
// received frame, the input injector) and the binary channel's common routing. Each field
// is read and written as one whole value under a lock held only for that access.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/input_backend.hpp"
#include "core/json.hpp"
#include "core/seal.hpp"

namespace tovrel {

class InputInjector;

// What a front end adds to the binary channel's routing.
struct MediaRoutes {
    // Sees a message before it is opened; true when it took it.
    std::function<bool(const Bytes& msg)> before_open;
    // Sees a plaintext JSON object that is not an input event; true when it took it.
    std::function<bool(const Json& message)> object;
    // Drops JSON that is not an object and input events this end does not apply, where
    // otherwise they go into the latest-frame slot like any other plaintext.
    bool drop_unused = false;
};

class SessionState {
public:
    // `open_input` makes the injector's input facility; empty means the platform's own.
    explicit SessionState(std::function<std::unique_ptr<InputBackend>()> open_input = {});
    ~SessionState();
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    std::optional<std::string> peer_pub() const;
    std::optional<SessionKey> key() const;
    std::optional<std::string> role() const;
    std::optional<std::string> peer_id() const;
    void set_peer_pub(std::string pub);
    void set_key(const SessionKey& key);
    void set_role(std::string role);
    void set_peer_id(std::string id);
    // A key is held and the role is `role`, read together.
    bool keyed_as(std::string_view role) const;

    // Takes the newest received frame, leaving the slot empty.
    std::optional<Bytes> take_frame();
    void put_frame(Bytes frame);

    bool has_injector() const;
    // Makes a new injector and keeps it in place of any earlier one; raises when the
    // input facility cannot be opened.
    void renew_injector();
    // Applies one input event, making the injector first if there is none; when none can
    // be made the event is dropped and the next one tries again.
    void apply_input(const Json& ev);

    // Clears key, role, peer and the slot, and lets go of whatever the injector holds
    // pressed. The peer key and the injector itself stay.
    void reset();

    // One binary message: dropped without a key; opened with the key (dropped when it
    // does not open); an input event is applied while this end is controlled; anything
    // else goes into the latest-frame slot. `routes` adds a front end's own kinds.
    void route_media(const Bytes& msg, const MediaRoutes& routes = {});

private:
    std::shared_ptr<InputInjector> make_injector() const;

    std::function<std::unique_ptr<InputBackend>()> open_input_;
    mutable std::mutex mu_;
    std::optional<std::string> peer_pub_;
    std::optional<SessionKey> key_;
    std::optional<std::string> role_;
    std::optional<std::string> peer_id_;
    std::optional<Bytes> last_frame_;
    std::shared_ptr<InputInjector> injector_;
};

// The `type` of a control message; null when it has none or it is not text (such a
// message is ignored). Raises when the message is not a JSON object.
const std::string* control_type(const Json& msg);

// An input event kind the viewer sends: "mm", "md", "mu", "mw", "kd", "ku", "ty".
bool is_input_kind(std::string_view t);

}  // namespace tovrel
