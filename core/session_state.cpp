#include "core/session_state.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/input_injector.hpp"
#include "core/stdout_lines.hpp"

namespace tovrel {

bool is_input_kind(std::string_view t) {
    static constexpr std::array<std::string_view, 7> kinds{"mm", "md", "mu", "mw", "kd", "ku", "ty"};
    for (const auto k : kinds)
        if (t == k) return true;
    return false;
}

const std::string* control_type(const Json& msg) {
    if (!msg.is_object()) throw std::runtime_error("control message is not a JSON object");
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string()) return nullptr;
    return &type->get_ref<const std::string&>();
}

SessionState::SessionState(std::function<std::unique_ptr<InputBackend>()> open_input)
    : open_input_(std::move(open_input)) {}

SessionState::~SessionState() = default;

std::optional<std::string> SessionState::peer_pub() const {
    std::lock_guard lock(mu_);
    return peer_pub_;
}
std::optional<SessionKey> SessionState::key() const {
    std::lock_guard lock(mu_);
    return key_;
}
std::optional<std::string> SessionState::role() const {
    std::lock_guard lock(mu_);
    return role_;
}
std::optional<std::string> SessionState::peer_id() const {
    std::lock_guard lock(mu_);
    return peer_id_;
}
void SessionState::set_peer_pub(std::string pub) {
    std::lock_guard lock(mu_);
    peer_pub_ = std::move(pub);
}
void SessionState::set_key(const SessionKey& key) {
    std::lock_guard lock(mu_);
    key_ = key;
}
void SessionState::set_role(std::string role) {
    std::lock_guard lock(mu_);
    role_ = std::move(role);
}
void SessionState::set_peer_id(std::string id) {
    std::lock_guard lock(mu_);
    peer_id_ = std::move(id);
}
bool SessionState::keyed_as(std::string_view role) const {
    std::lock_guard lock(mu_);
    return key_ && role_ == role;
}

std::optional<Bytes> SessionState::take_frame() {
    std::lock_guard lock(mu_);
    return std::exchange(last_frame_, std::nullopt);
}
void SessionState::put_frame(Bytes frame) {
    std::lock_guard lock(mu_);
    last_frame_ = std::move(frame);
}

bool SessionState::has_injector() const {
    std::lock_guard lock(mu_);
    return injector_ != nullptr;
}

std::shared_ptr<InputInjector> SessionState::make_injector() const {
    return open_input_ ? std::make_shared<InputInjector>(open_input_()) : std::make_shared<InputInjector>();
}

void SessionState::renew_injector() {
    auto made = make_injector();
    std::lock_guard lock(mu_);
    injector_ = std::move(made);
}

void SessionState::apply_input(const Json& ev) {
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard lock(mu_);
        injector = injector_;
    }
    if (!injector) {
        try {
            injector = make_injector();
        } catch (...) {
            return;  // no input facility now; the next event tries again
        }
        std::lock_guard lock(mu_);
        if (injector_)
            injector = injector_;
        else
            injector_ = injector;
    }
    std::lock_guard out(stdout_mutex());  // the injector writes its own "input err:" lines
    injector->apply(ev);
    std::fflush(stdout);
}

void SessionState::reset() {
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard lock(mu_);
        key_.reset();
        role_.reset();
        peer_id_.reset();
        last_frame_.reset();
        injector = injector_;
    }
    // Nothing pressed on the viewer's behalf may stay held once the session is over.
    if (injector) {
        std::lock_guard out(stdout_mutex());
        injector->release_all();
        std::fflush(stdout);
    }
}

void SessionState::route_media(const Bytes& msg, const MediaRoutes& routes) {
    std::optional<SessionKey> k;
    bool controlled = false;
    {
        std::lock_guard lock(mu_);
        k = key_;
        controlled = role_ == "controlled";
    }
    if (!k) return;
    if (routes.before_open && routes.before_open(msg)) return;
    Bytes plaintext;
    try {
        plaintext = decrypt(*k, msg);
    } catch (...) {
        return;  // not sealed with this session's key
    }
    // A JPEG fails this at its first byte; a peer's deep nesting is refused before parsing.
    Json v(Json::value_t::discarded);
    try {
        v = read_json(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    } catch (const std::invalid_argument&) {
    }
    if (!v.is_discarded()) {
        if (!v.is_object()) {
            if (routes.drop_unused) return;
        } else {
            const auto t = v.find("t");
            if (t != v.end() && t->is_string() && is_input_kind(t->get_ref<const std::string&>())) {
                if (controlled) {
                    apply_input(v);
                    return;
                }
                if (routes.drop_unused) return;
            } else if (routes.object && routes.object(v)) {
                return;
            }
        }
    }
    put_frame(std::move(plaintext));
}

}  // namespace tovrel
