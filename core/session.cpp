#include "core/session.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include "core/pin_check.hpp"
#include "core/screen_jpeg.hpp"
#include "core/share_loop.hpp"
#include "core/stdout_lines.hpp"
#include "core/text_cut.hpp"

namespace tovrel {

namespace {

const char* const refused_text = "อีกฝ่ายปฏิเสธการเชื่อมต่อ";
const char* const target_offline_text = "เครื่องปลายทางไม่ออนไลน์";
const char* const error_text = "ผิดพลาด";

std::string required_text(const Json& msg, const char* name) {
    const auto it = msg.find(name);
    if (it == msg.end()) throw std::runtime_error(std::string("'") + msg.value("type", "") + "' message lacks '" + name + "'");
    if (!it->is_string()) throw std::runtime_error(std::string("'") + name + "' is not a text");
    return it->get<std::string>();
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::string draw_pin() {
    std::random_device rd;  // the system's secure source on this platform
    std::uniform_int_distribution<int> digits(100000, 999999);
    return std::to_string(digits(rd));
}

Session::Session(Creds creds, EventCallback on_event, SessionOptions options)
    : creds_(std::move(creds)),
      on_event_(std::move(on_event)),
      options_(std::move(options)),
      my_pin_(draw_pin()),
      link_(options_.service ? options_.service : std::make_shared<ServiceClient>(ServiceConfig{}), creds_,
            RelayHooks{
                .before_ticket = {},
                .before_open = {},
                .await_page = {},
                .online =
                    [this](const Json& ready) {
                        const auto packet = ready.find("packet");
                        emit(Json{{"ev", "online"},
                                  {"device_id", link_.device_id()},
                                  {"pin", my_pin_},
                                  {"packet", packet != ready.end() ? *packet : Json("free")}});
                    },
                .failed = [this](const std::string& error) {
                    emit(Json{{"ev", "offline"}, {"error", first_code_points(error, 80)}});
                },
                .control = [this](const Json& msg) { _on_control(msg); },
                .media = [this](Bytes msg) { _on_media(std::move(msg)); },
            },
            options_.timings) {}

Session::~Session() {
    shutdown();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mu_);
        threads.swap(share_threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void Session::emit(const Json& ev) {
    try {
        if (on_event_) on_event_(ev);
    } catch (...) {
    }
}

void Session::start() { link_.run(); }

void Session::shutdown() { link_.shutdown(); }

void Session::_require_loop() const {
    if (!link_.has_loop()) throw std::runtime_error("the session is not started");
}

void Session::connect_to(const std::string& target, const std::string& pin) {
    _require_loop();
    // The relay may answer at once: the state and the event come before the request goes.
    state_.set_peer_id(target);
    emit(Json{{"ev", "connecting"}, {"peer", target}});
    link_.send_text(Json{{"type", "connect"}, {"target", target}, {"pin", pin}});
}

void Session::answer(bool ok) {
    _require_loop();
    link_.send_text(Json{{"type", ok ? "accept" : "reject"}});
    if (!ok) return;
    state_.set_role("controlled");
    const auto peer_pub = state_.peer_pub();
    if (!peer_pub) throw std::runtime_error("no public key from the peer");
    state_.set_key(link_.derive(*peer_pub));
    emit(Json{{"ev", "controlled"}, {"peer", optional_text(state_.peer_id())}});
    std::lock_guard lock(threads_mu_);
    share_threads_.emplace_back([this] { _share_loop(); });
}

void Session::end() {
    _require_loop();
    link_.send_text(Json{{"type", "end"}});
    _reset();
}

void Session::send_input(const Json& ev) {
    const auto k = state_.key();
    if (!k || state_.role() != "viewer") return;
    const std::string text = write_json(ev);
    link_.send_binary(seal_message(*k, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

void Session::_reset() {
    state_.reset();
    emit(Json{{"ev", "reset"}});
}

void Session::_on_control(const Json& msg) {
    const std::string* kind = control_type(msg);
    if (!kind) return;
    const std::string& type = *kind;

    if (type == "key") {
        state_.set_peer_pub(required_text(msg, "pub"));
    } else if (type == "incoming") {
        const std::string from = required_text(msg, "from");
        // A request with the wrong PIN is refused here and never shown.
        if (incoming_pin_refused(msg, my_pin_)) {
            link_.send_text(Json{{"type", "reject"}});
            return;
        }
        state_.set_peer_id(from);
        emit(Json{{"ev", "incoming"}, {"from", from}});
    } else if (type == "accepted") {
        state_.set_role("viewer");
        const auto peer_pub = state_.peer_pub();
        if (!peer_pub) throw std::runtime_error("accepted without a public key from the peer");
        state_.set_key(link_.derive(*peer_pub));
        emit(Json{{"ev", "viewing"}, {"peer", optional_text(state_.peer_id())}});
    } else if (type == "rejected") {
        _reset();
        emit(Json{{"ev", "note"}, {"text", refused_text}});
    } else if (type == "offline") {
        _reset();
        emit(Json{{"ev", "note"}, {"text", target_offline_text}});
    } else if (type == "error") {
        _reset();
        const auto error = msg.find("error");
        emit(Json{{"ev", "note"}, {"text", error != msg.end() ? *error : Json(error_text)}});
    } else if (type == "ended") {
        _reset();
    }
}

void Session::_on_media(Bytes msg) { state_.route_media(msg); }

bool Session::_sharing() const { return state_.keyed_as("controlled") && link_.running(); }

void Session::_share_loop() {
    try {
        state_.renew_injector();
        ShareCapture capture;  // an unchanged screen hands back the last picture
        ShareLoopSteps steps;
        steps.sharing = [this] { return _sharing(); };
        steps.key = [this] { return state_.key(); };
        steps.send = [this](Bytes frame) { return link_.send_binary_future(std::move(frame)); };
        steps.period = options_.share_period;
        run_share_loop(capture, steps);
    } catch (const std::exception& e) {
        print_line(std::string("share err: ") + e.what());
    }
}

}  // namespace tovrel
