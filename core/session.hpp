#pragma once
// A complete client without a user interface: relay loop, pairing, screen sharing and
// input, reported to a front end through event objects.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/credentials.hpp"
#include "core/json.hpp"
#include "core/net/relay_link.hpp"
#include "core/seal.hpp"
#include "core/net/service_client.hpp"
#include "core/session_state.hpp"

namespace tovrel {

// Receives every event object ({"ev": ..., ...}); called on the thread that caused it.
using EventCallback = std::function<void(const Json& ev)>;

struct SessionOptions {
    // The device service; null means the built-in host with the engine retry profile.
    std::shared_ptr<ServiceClient> service;
    RelayTimings timings;
    std::chrono::nanoseconds share_period = std::chrono::nanoseconds(66'666'667);  // 1/15 s
};

class Session {
public:
    Session(Creds creds, EventCallback on_event, SessionOptions options = {});
    // Stops the share loops and the relay loop; the thread inside start() must have
    // returned (or be joined by the front end) before the object goes.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Calls on_event on this thread; a failing callback is ignored.
    void emit(const Json& ev);

    // Runs the relay loop on the calling thread until `running` is cleared; raises what
    // escapes the loop.
    void start();

    // These raise before start() has made the event loop.
    void connect_to(const std::string& target, const std::string& pin);
    void answer(bool ok);
    void end();
    // Sealed and submitted only while viewing; raises when ev cannot be written as JSON.
    void send_input(const Json& ev);
    // Takes the newest received frame, leaving the slot empty.
    std::optional<Bytes> get_frame() { return state_.take_frame(); }

    const Creds& creds() const { return creds_; }
    const std::string& my_pin() const { return my_pin_; }
    std::string device_id() const { return link_.device_id(); }
    std::string my_pub() const { return link_.my_pub(); }
    std::optional<std::string> peer_pub() const { return state_.peer_pub(); }
    std::optional<SessionKey> key() const { return state_.key(); }
    std::optional<std::string> role() const { return state_.role(); }
    std::optional<std::string> peer_id() const { return state_.peer_id(); }
    bool has_loop() const { return link_.has_loop(); }

    // Never cleared by the engine itself; clearing lets the current cycle end on its own.
    bool running() const { return link_.running(); }
    void set_running(bool on) { link_.set_running(on); }
    // Clears `running` and ends the relay loop and share loops now.
    void shutdown();

private:
    void _on_control(const Json& msg);
    void _on_media(Bytes msg);
    void _reset();
    void _share_loop();
    bool _sharing() const;
    void _require_loop() const;

    Creds creds_;
    EventCallback on_event_;
    SessionOptions options_;
    const std::string my_pin_;
    RelayLink link_;

    SessionState state_;

    std::mutex threads_mu_;
    std::vector<std::thread> share_threads_;
};

// Six decimal digits, 100000 to 999999, from the system's secure random source.
std::string draw_pin();

}  // namespace tovrel
