// Session: requesting, answering and ending, and the control messages from the relay.
#include <stdexcept>
#include <utility>

#include "core/crypto/pin_check.hpp"
#include "core/protocol/control_reading.hpp"
#include "core/session/session.hpp"

namespace tovrel {

namespace {

const char* const refused_text = "อีกฝ่ายปฏิเสธการเชื่อมต่อ";
const char* const target_offline_text = "เครื่องปลายทางไม่ออนไลน์";
const char* const error_text = "ผิดพลาด";

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---- operations ----

void Session::connect_to(const std::string& target, const std::string& pin) {
    require_loop();
    // The relay may answer at once: the state and the event come before the request goes.
    fields_.set_peer_id(target);
    emit(Json{{event::name, event::connecting}, {"peer", target}});
    link_.send_text(
        Json{{control::type, control::connect}, {control::member::target, target}, {control::member::pin, pin}});
}

void Session::answer(bool ok) {
    require_loop();
    std::lock_guard turn(turn_mu_);
    const bool waiting = fields_.take_request();
    if (!ok) {
        link_.send_text(Json{{control::type, control::reject}});
        return;
    }
    if (!waiting) throw std::runtime_error("no request is waiting for an answer");
    // The key first: an accept this end could not follow with a single frame would leave
    // the requester viewing nothing.
    const auto pub = fields_.peer_pub();
    SessionKey key;
    try {
        if (!pub) throw std::runtime_error("no public key from the peer");
        key = link_.derive(*pub);
    } catch (...) {
        link_.send_text(Json{{control::type, control::reject}});
        throw;
    }
    fields_.begin(role::controlled, key);
    if (options_.features.clipboard) clipboard_.ready();  // the requester greets on hearing the accept
    link_.send_text(Json{{control::type, control::accept}});
    clear_wrong_pins();
    emit(Json{{event::name, event::controlled}, {"peer", optional_text(fields_.peer_id())}, {"code", code_with(*pub)}});
    begin_clipboard();
    begin_video();
    workers_.start([this] { share_screen(); });
}

void Session::end() {
    require_loop();
    link_.send_text(Json{{control::type, control::end}});
    reset();
}

void Session::new_pin() {
    {
        std::lock_guard lock(pin_mu_);
        my_pin_ = draw_pin();
        wrong_pins_ = 0;
    }
    // Without a loop there is no relay to tell; the next cycle's relay counts afresh anyway.
    if (link_.has_loop()) link_.send_text(Json{{control::type, control::new_pin}});
    emit(Json{{event::name, event::new_pin}, {"pin", my_pin()}});
}

// ---- control messages ----

void Session::on_control(const Json& msg) {
    const std::string* kind = control::type_of(msg);
    if (!kind) return;
    const std::string& type = *kind;

    if (type == control::key) {
        fields_.set_peer_pub(control::required_text(msg, control::member::pub));
    } else if (type == control::incoming) {
        on_incoming(msg);
    } else if (type == control::accepted) {
        on_accepted();
    } else if (type == control::rejected) {
        on_failed_request(refused_text);
    } else if (type == control::offline) {
        on_failed_request(target_offline_text);
    } else if (type == control::error) {
        const auto error = msg.find(control::member::error);
        on_failed_request(error != msg.end() && error->is_string() ? *error : Json(error_text));
    } else if (type == control::ended) {
        reset();
    } else if (type == control::chat) {
        if (options_.features.chat) on_chat(msg);
    } else if (type == control::file_meta) {
        if (options_.features.files) on_file_meta(msg);
    }
}

void Session::on_incoming(const Json& msg) {
    const std::string from = control::required_text(msg, control::member::from);
    // A request with the wrong PIN is refused here; the user sees only the count.
    if (incoming_pin_refused(msg, my_pin())) {
        refuse_wrong_pin();
        return;
    }
    if (options_.remember_requester) fields_.set_peer_id(from);
    fields_.expect_answer();
    emit(Json{{event::name, event::incoming}, {"from", from}});
}

// The reason lets the relay count guesses against this device whoever makes them.
void Session::refuse_wrong_pin() {
    link_.send_text(Json{{control::type, control::reject}, {control::member::reason, control::reason::wrong_pin}});
    unsigned count = 0;
    {
        std::lock_guard lock(pin_mu_);
        count = ++wrong_pins_;
    }
    emit(Json{{event::name, event::wrong_pin}, {"count", count}});
}

// A session the owner accepted starts the count again.
void Session::clear_wrong_pins() {
    {
        std::lock_guard lock(pin_mu_);
        if (std::exchange(wrong_pins_, 0) == 0) return;
    }
    emit(Json{{event::name, event::wrong_pin}, {"count", 0}});
}

void Session::on_accepted() {
    // In any state: this end becomes the viewer. Without the peer's key the role stays
    // and no key comes, so nothing is shown; the relay loop reconnects.
    std::lock_guard turn(turn_mu_);
    fields_.set_role(role::viewer);
    const auto pub = fields_.peer_pub();
    if (!pub) throw std::runtime_error("accepted without a public key from the peer");
    fields_.set_key(link_.derive(*pub));
    emit(Json{{event::name, event::viewing}, {"peer", optional_text(fields_.peer_id())}, {"code", code_with(*pub)}});
    begin_clipboard();
    begin_video();
}

void Session::on_failed_request(const Json& note_text) {
    reset();
    emit(Json{{event::name, event::note}, {"text", note_text}});
}

}  // namespace tovrel
