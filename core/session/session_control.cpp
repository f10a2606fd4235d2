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

void Session::connect_to(const std::string& target, const std::string& pin, bool pin_in_clear) {
    require_loop();
    // The proof is bound to this end's ID and the key the relay passes on for it.
    auto proof = pin_in_clear ? nullptr
                              : std::make_unique<PinProofRequester>(pin, link_.device_id(), target, link_.my_pub());
    const std::string sent = proof ? proof->opening() : pin;
    {
        std::lock_guard lock(proof_mu_);
        asking_ = Asking{.proof = std::move(proof), .step = Asking::Step::opened, .target_pub = {}};
    }
    // The relay may answer at once: the state and the event come before the request goes.
    fields_.set_peer_id(target);
    emit(Json{{event::name, event::connecting}, {"peer", target}});
    link_.send_text(
        Json{{control::type, control::connect}, {control::member::target, target}, {control::member::pin, sent}});
}

void Session::answer(bool ok) {
    require_loop();
    std::lock_guard turn(turn_mu_);
    const bool waiting = fields_.take_request();
    const std::optional<Proven> proven = take_proven_answer();
    if (!ok) {
        link_.send_text(Json{{control::type, control::reject}});
        return;
    }
    if (!waiting) throw std::runtime_error("no request is waiting for an answer");
    // The key first: an accept this end could not follow with a single frame would leave
    // the requester viewing nothing.
    auto pub = fields_.peer_pub();
    SessionKey key;
    try {
        if (proven) {
            key = proven->key;
            pub = proven->peer_pub;
        } else {
            if (!pub) throw std::runtime_error("no public key from the peer");
            key = link_.derive(*pub);
        }
    } catch (...) {
        link_.send_text(Json{{control::type, control::reject}});
        throw;
    }
    fields_.begin(role::controlled, key);
    if (options_.features.clipboard) clipboard_.ready();  // the requester greets on hearing the accept
    link_.send_text(Json{{control::type, control::accept}});
    clear_wrong_pins();
    emit(Json{{event::name, event::controlled},
              {"peer", optional_text(fields_.peer_id())},
              {"code", code_with(*pub)},
              {"pake", proven.has_value()}});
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
    } else if (type == control::pake) {
        on_pake(msg);
    } else if (type == control::chat) {
        if (options_.features.chat) on_chat(msg);
    } else if (type == control::file_meta) {
        if (options_.features.files) on_file_meta(msg);
    }
}

void Session::on_incoming(const Json& msg) {
    const std::string from = control::required_text(msg, control::member::from);
    {
        // A new request replaces the one whose proof was running.
        std::lock_guard lock(proof_mu_);
        asked_.reset();
    }
    const auto pin = msg.find(control::member::pin);
    if (pin != msg.end() && pin->is_string() && is_pin_proof_opening(pin->get_ref<const std::string&>()))
        return on_proof_opening(from, *pin);
    // An older requester's PIN, as the relay passed it on: checked here, and the request
    // is the less protected kind. A wrong one is refused; the user sees only the count.
    if (incoming_pin_refused(msg, my_pin())) {
        refuse_wrong_pin();
        return;
    }
    if (options_.remember_requester) fields_.set_peer_id(from);
    fields_.expect_answer();
    emit(Json{{event::name, event::incoming}, {"from", from}, {"pake", false}});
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
    // Asked with a proof that is not confirmed: whoever accepted never proved the PIN.
    // To the user it is a refusal like a wrong PIN, and the relay hears the end.
    if (request_unproven()) {
        link_.send_text(Json{{control::type, control::end}});
        return on_failed_request(refused_text);
    }
    // Otherwise in any state: this end becomes the viewer. Without the peer's key the role
    // stays and no key comes, so nothing is shown; the relay loop reconnects.
    std::lock_guard turn(turn_mu_);
    fields_.set_role(role::viewer);
    const std::optional<Proven> proven = proven_request();
    const auto pub = proven ? std::optional(proven->peer_pub) : fields_.peer_pub();
    if (!pub) throw std::runtime_error("accepted without a public key from the peer");
    fields_.set_key(proven ? proven->key : link_.derive(*pub));
    emit(Json{{event::name, event::viewing},
              {"peer", optional_text(fields_.peer_id())},
              {"code", code_with(*pub)},
              {"pake", proven.has_value()}});
    begin_clipboard();
    begin_video();
}

void Session::on_failed_request(const Json& note_text) {
    reset();
    emit(Json{{event::name, event::note}, {"text", note_text}});
}

}  // namespace tovrel
