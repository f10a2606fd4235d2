#include "core/session.hpp"

#include <array>
#include <cstdio>
#include <future>
#include <random>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "core/input_injector.hpp"
#include "core/screen_jpeg.hpp"
#include "core/stdout_lines.hpp"
#include "core/text_cut.hpp"

namespace tovrel {

namespace {

const char* const refused_text = "อีกฝ่ายปฏิเสธการเชื่อมต่อ";
const char* const target_offline_text = "เครื่องปลายทางไม่ออนไลน์";
const char* const error_text = "ผิดพลาด";

bool is_input_kind(const Json& t) {
    static const std::array<const char*, 7> kinds{"mm", "md", "mu", "mw", "kd", "ku", "ty"};
    if (!t.is_string()) return false;
    const auto& s = t.get_ref<const std::string&>();
    for (const char* k : kinds)
        if (s == k) return true;
    return false;
}

// The input event a plaintext holds, if it is one.
std::optional<Json> as_input_event(const Bytes& plaintext) {
    Json v = Json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    const auto t = v.find("t");
    if (t == v.end() || !is_input_kind(*t)) return std::nullopt;
    return v;
}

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

bool same_pin(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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
    link_.send_text(Json{{"type", "connect"}, {"target", target}, {"pin", pin}});
    {
        std::lock_guard lock(mu_);
        peer_id_ = target;
    }
    emit(Json{{"ev", "connecting"}, {"peer", target}});
}

void Session::answer(bool ok) {
    _require_loop();
    link_.send_text(Json{{"type", ok ? "accept" : "reject"}});
    if (!ok) return;
    std::optional<std::string> peer_pub;
    {
        std::lock_guard lock(mu_);
        role_ = "controlled";
        peer_pub = peer_pub_;
    }
    if (!peer_pub) throw std::runtime_error("no public key from the peer");
    const SessionKey k = link_.derive(*peer_pub);
    std::optional<std::string> peer;
    {
        std::lock_guard lock(mu_);
        key_ = k;
        peer = peer_id_;
    }
    emit(Json{{"ev", "controlled"}, {"peer", optional_text(peer)}});
    std::lock_guard lock(threads_mu_);
    share_threads_.emplace_back([this] { _share_loop(); });
}

void Session::end() {
    _require_loop();
    link_.send_text(Json{{"type", "end"}});
    _reset();
}

void Session::send_input(const Json& ev) {
    std::optional<SessionKey> k;
    bool viewer = false;
    {
        std::lock_guard lock(mu_);
        k = key_;
        viewer = role_ == "viewer";
    }
    if (!k || !viewer) return;
    const std::string text = write_json(ev);
    link_.send_binary(seal_message(*k, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::optional<Bytes> Session::get_frame() {
    std::lock_guard lock(mu_);
    return std::exchange(last_frame_, std::nullopt);
}

std::optional<std::string> Session::peer_pub() const {
    std::lock_guard lock(mu_);
    return peer_pub_;
}
std::optional<SessionKey> Session::key() const {
    std::lock_guard lock(mu_);
    return key_;
}
std::optional<std::string> Session::role() const {
    std::lock_guard lock(mu_);
    return role_;
}
std::optional<std::string> Session::peer_id() const {
    std::lock_guard lock(mu_);
    return peer_id_;
}

void Session::_reset() {
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard lock(mu_);
        key_.reset();
        role_.reset();
        peer_id_.reset();
        last_frame_.reset();
        injector = injector_;
    }
    if (injector) {
        std::lock_guard out(stdout_mutex());
        injector->release_all();
        std::fflush(stdout);
    }
    emit(Json{{"ev", "reset"}});
}

void Session::_on_control(const Json& msg) {
    if (!msg.is_object()) throw std::runtime_error("control message is not a JSON object");
    const auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) return;
    const auto& type = type_it->get_ref<const std::string&>();

    if (type == "key") {
        const std::string pub = required_text(msg, "pub");
        std::lock_guard lock(mu_);
        peer_pub_ = pub;
    } else if (type == "incoming") {
        const std::string from = required_text(msg, "from");
        // A request with the wrong PIN is refused here and never shown.
        if (const auto pin = msg.find("pin"); pin != msg.end()) {
            if (!pin->is_string() || !same_pin(pin->get_ref<const std::string&>(), my_pin_)) {
                link_.send_text(Json{{"type", "reject"}});
                return;
            }
        }
        {
            std::lock_guard lock(mu_);
            peer_id_ = from;
        }
        emit(Json{{"ev", "incoming"}, {"from", from}});
    } else if (type == "accepted") {
        std::optional<std::string> peer_pub;
        {
            std::lock_guard lock(mu_);
            role_ = "viewer";
            peer_pub = peer_pub_;
        }
        if (!peer_pub) throw std::runtime_error("accepted without a public key from the peer");
        const SessionKey k = link_.derive(*peer_pub);
        std::optional<std::string> peer;
        {
            std::lock_guard lock(mu_);
            key_ = k;
            peer = peer_id_;
        }
        emit(Json{{"ev", "viewing"}, {"peer", optional_text(peer)}});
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

std::shared_ptr<InputInjector> Session::_injector() {
    {
        std::lock_guard lock(mu_);
        if (injector_) return injector_;
    }
    auto made = std::make_shared<InputInjector>();
    std::lock_guard lock(mu_);
    if (!injector_) injector_ = made;
    return injector_;
}

void Session::_apply_input(const Json& ev) {
    std::shared_ptr<InputInjector> injector;
    try {
        injector = _injector();
    } catch (...) {
        return;  // no input facility now; the next event tries again
    }
    std::lock_guard out(stdout_mutex());  // it reports failures on stdout itself
    injector->apply(ev);
    std::fflush(stdout);
}

void Session::_on_media(Bytes msg) {
    std::optional<SessionKey> k;
    bool controlled = false;
    {
        std::lock_guard lock(mu_);
        k = key_;
        controlled = role_ == "controlled";
    }
    if (!k) return;
    Bytes plaintext;
    try {
        plaintext = decrypt(*k, msg);
    } catch (...) {
        return;
    }
    if (controlled) {
        if (auto ev = as_input_event(plaintext)) {
            _apply_input(*ev);
            return;
        }
    }
    std::lock_guard lock(mu_);
    last_frame_ = std::move(plaintext);
}

bool Session::_sharing() const {
    std::lock_guard lock(mu_);
    return key_ && role_ == "controlled" && link_.running();
}

void Session::_share_loop() {
    try {
        auto injector = std::make_shared<InputInjector>();
        {
            std::lock_guard lock(mu_);
            injector_ = injector;
        }
        ShareCapture capture;  // an unchanged screen hands back the last picture
        std::future<void> previous;
        while (_sharing()) {
            // Back-pressure: the next picture is taken only once the last one is written.
            if (previous.valid()) {
                while (previous.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                    if (!_sharing()) return;
                try {
                    previous.get();
                } catch (...) {
                    // A send that failed on the network thread does not stop sharing.
                }
                if (!_sharing()) break;
            }
            const auto k = key();
            if (!k) break;
            const auto jpeg = capture.next_jpeg();
            previous = link_.send_binary_future(seal_message(*k, *jpeg));
            std::this_thread::sleep_for(options_.share_period);
        }
    } catch (const std::exception& e) {
        print_line(std::string("share err: ") + e.what());
    }
}

}  // namespace tovrel
