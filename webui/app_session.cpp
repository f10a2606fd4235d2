// App: requesting, answering and ending sessions, and the control message handlers.
#include <exception>
#include <stdexcept>

#include "core/pin_check.hpp"
#include "webui/app.hpp"
#include "webui/page_script.hpp"

namespace tovrel {

namespace {

const char* const online_text = "ออนไลน์ — พร้อมรับการเชื่อมต่อ";

// A member every handler of its kind needs; a message without it fails the cycle.
std::string required_text(const Json& msg, const char* name) {
    const auto it = msg.find(name);
    if (it == msg.end()) throw std::runtime_error(std::string("'") + msg.value("type", "") + "' message lacks '" + name + "'");
    return text_form(*it);
}

std::string optional_text(const Json& msg, const char* name, const std::string& otherwise) {
    const auto it = msg.find(name);
    return it == msg.end() ? otherwise : text_form(*it);
}

}  // namespace

// ---- bridge operations ----

// The answer to a request can come back before a bridge call has finished: each of these
// writes its state and its page first, and only then lets the message go.

void App::connect_to(const std::string& target, const std::string& pin) {
    _require_loop();
    state_.set_peer_id(target);
    const std::string status = "กำลังขอเชื่อมต่อ...";
    {
        std::lock_guard lock(mu_);
        status_kind_ = "busy";
        status_text_ = status;
    }
    ui_run(set_status_js("busy", status));
    ui_run(show_js("v-session") + set_text_js("sessId", target) + set_text_js("sessRole", "กำลังดูหน้าจอเครื่อง " + target));
    link_.send_text(Json{{"type", "connect"}, {"target", target}, {"pin", pin}});
}

void App::answer_incoming(bool ok) {
    _require_loop();
    if (!ok) {
        link_.send_text(Json{{"type", "reject"}});
        return;
    }
    std::optional<SessionKey> k;
    std::exception_ptr failure;
    try {
        const auto pub = peer_pub();
        if (!pub) throw std::runtime_error("no public key from the peer");
        k = link_.derive(*pub);
    } catch (...) {
        failure = std::current_exception();
    }
    state_.set_role("controlled");
    if (k) state_.set_key(*k);
    link_.send_text(Json{{"type", "accept"}});
    if (failure) std::rethrow_exception(failure);
    workers_.start([this] { _share_screen(); });
}

void App::_require_loop() const {
    if (!link_.has_loop()) throw std::runtime_error("not connected to the relay yet");
}

void App::end_session() {
    link_.send_text(Json{{"type", "end"}});
    _reset_session();
}

// ---- session state ----

void App::_reset_session() {
    state_.reset();
    ui_run_safe(show_js("v-main"));
    ui_set_status("on", online_text);
}

void App::_set_note(const std::string& text) { ui_run_safe(set_text_js("note", text)); }

// ---- control messages ----

void App::_on_control(const Json& msg) {
    const std::string* kind = control_type(msg);
    if (!kind) return;
    const std::string& type = *kind;

    if (type == "key") {
        state_.set_peer_pub(required_text(msg, "pub"));
    } else if (type == "incoming") {
        _on_incoming(msg);
    } else if (type == "accepted") {
        _on_accepted();
    } else if (type == "rejected") {
        _reset_session();
        _set_note("อีกฝ่ายปฏิเสธการเชื่อมต่อ");
    } else if (type == "offline") {
        _reset_session();
        _set_note("เครื่องปลายทางไม่ออนไลน์");
    } else if (type == "error") {
        _reset_session();
        _set_note(optional_text(msg, "error", "ผิดพลาด"));
    } else if (type == "ended") {
        _reset_session();
    } else if (type == "chat") {
        _on_chat(msg);
    } else if (type == "file-meta") {
        _on_file_meta(msg);
    }
}

void App::_on_incoming(const Json& msg) {
    const std::string from = required_text(msg, "from");
    // A request with the wrong PIN is refused at once; the user never sees it.
    if (incoming_pin_refused(msg, my_pin_)) {
        link_.send_text(Json{{"type", "reject"}});
        return;
    }
    const std::string from_js = page_literal(from);
    ui_run_safe("window._incFrom = " + from_js + ";" + set_text_js("incId", from) + show_js("v-incoming"));
}

void App::_on_accepted() {
    state_.set_role("viewer");
    const auto pub = state_.peer_pub();
    if (!pub) throw std::runtime_error("accepted without a public key from the peer");
    state_.set_key(link_.derive(*pub));
    ui_run_safe(show_js("v-session") + set_text_js("sessRole", "กำลังดูหน้าจอ") +
                set_text_js("sessText", "กำลังรับภาพ..."));
    workers_.start([this] { _view_window(); });
}

void App::_on_chat(const Json& msg) {
    ui_run_safe("addChat(" + page_literal(optional_text(msg, "from", "")) + ", " +
                page_literal(optional_text(msg, "text", "")) + ", false);");
}

}  // namespace tovrel
