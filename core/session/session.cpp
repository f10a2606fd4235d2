// Session: construction, the relay loop's events, reset, and what the front end reads.
#include "core/session/session.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include "core/base/text_cut.hpp"
#include "core/crypto/verification_code.hpp"
#include "core/wire/control_messages.hpp"

namespace tovrel {

// Builds a session around its relay link and turns the link's callbacks into front-end events.
// Control and binary messages go on to handlers defined elsewhere in the class, while coming
// online or failing is reported from here. start() runs the link on the caller's thread, and
// reset() returns the session to its unpaired state under turn_mu_, the lock answer() also holds.
// The PIN and its refusal count sit behind their own mutex and outlive a reset.
std::string draw_pin() {
    std::random_device rd;  // the system's secure source on this platform
    // Both bounds are inclusive, giving 900000 values; starting at 100000 means to_string yields
    // six digits without padding.
    std::uniform_int_distribution<int> digits(100000, 999999);
    return std::to_string(digits(rd));
}

namespace {

std::shared_ptr<ServiceClient> service_or_builtin(std::shared_ptr<ServiceClient> given) {
    return given ? std::move(given) : std::make_shared<ServiceClient>(ServiceConfig{});
}

// The facilities a front end did not hand over itself come from its platform.
SessionOptions with_platform_facilities(SessionOptions o) {
    // Holds its own copy of the platform pointer and tests it only when a defaulted opener runs,
    // so options without a platform can still be filled in.
    auto platform = [p = o.platform]() -> Platform& {
        if (!p) throw std::runtime_error("no platform: this end has no screen, input or clipboard");
        return *p;
    };
    if (!o.open_capture) o.open_capture = [platform] { return platform().open_capture(); };
    if (!o.open_input) o.open_input = [platform] { return platform().open_input(); };
    if (!o.open_clipboard)
        o.open_clipboard = [platform](ClipboardChanged on_change) {
            return platform().open_clipboard(std::move(on_change));
        };
    return o;
}

}  // namespace

Session::Session(Creds creds, EventCallback on_event, SessionOptions options)
    : creds_(std::move(creds)),
      on_event_(std::move(on_event)),
      options_(with_platform_facilities(std::move(options))),
      my_pin_(draw_pin()),
      input_(options_.open_input),
      incoming_files_(FileReceiver::Options{.folder = options_.features.incoming_folder,
                                            .max_bytes = options_.features.max_received_file_bytes},
                      [this](const Json& ev) { emit(ev); }),
      link_(service_or_builtin(options_.service), creds_, relay_hooks(), options_.timings),
      clipboard_(options_.open_clipboard, [this](const Json& message) { send_sealed(message); }) {}

Session::~Session() {
    // The order matters: shutdown ends the share loops, which join_all then waits for while the
    // members they use still exist.
    shutdown();
    workers_.join_all();
}

RelayHooks Session::relay_hooks() {
    return RelayHooks{
        .before_ticket = options_.stages.before_ticket,
        .before_open = options_.stages.before_open,
        .await_page = options_.stages.await_front_end,
        .online =
            [this](const Json& ready) {
                // A relay's packet name is shown as text; anything else counts as none.
                const auto packet = ready.find(control::member::packet);
                // The PIN is read afresh each time the link comes online, so a reconnect after
                // new_pin() reports the current one.
                emit(Json{{event::name, event::online},
                          {"device_id", link_.device_id()},
                          {"pin", my_pin()},
                          {"packet", packet != ready.end() && packet->is_string() ? *packet : Json("free")}});
            },
        .failed =
            [this](const std::string& error) {
                // Cut by code points, not bytes: a 200-character error keeps its first 80.
                emit(Json{{event::name, event::offline}, {"error", first_code_points(error, 80)}});
            },
        .control = [this](const Json& msg) { on_control(msg); },
        .media = [this](const Bytes& msg) { on_media(msg); },
    };
}

void Session::emit(const Json& ev) {
    // Events are raised midway through state changes, such as in answer() before sharing starts;
    // an escaping exception would skip the remaining steps.
    try {
        if (on_event_) on_event_(ev);
    } catch (...) {
    }
}

void Session::start() { link_.run(); }

void Session::require_loop() const {
    if (!link_.has_loop()) throw SessionNotStarted();
}

std::string Session::code_with(const std::string& peer_pub) const {
    return verification_code(link_.my_pub(), peer_pub);
}

bool Session::viewing() const { return fields_.keyed_as(role::viewer) && link_.running(); }

std::string Session::my_pin() const {
    std::lock_guard lock(pin_mu_);
    return my_pin_;
}

unsigned Session::wrong_pins() const {
    std::lock_guard lock(pin_mu_);
    return wrong_pins_;
}

// Whatever the state: the fields go, and the key pair is renewed so the next session
// never shares a key with this one.
void Session::reset() {
    std::lock_guard turn(turn_mu_);
    {
        std::lock_guard lock(proof_mu_);
        asking_.reset();
        asked_.reset();
    }
    fields_.clear();
    frames_.take();
    video_in_.clear();
    {
        std::lock_guard lock(video_mu_);
        peer_video_.reset();
        peer_view_.reset();
        // my_view_ stays, so the next session can announce the same area again.
        my_view_said_.reset();
    }
    key_frame_asked_ = false;
    video_decode_session_ = false;
    incoming_files_.abandon();
    input_.release_all();
    clipboard_.end();
    link_.renew_key();
    // turn_mu_ is still held here, so a callback must not call answer() or end() on this thread.
    emit(Json{{event::name, event::reset}});
}

}  // namespace tovrel
