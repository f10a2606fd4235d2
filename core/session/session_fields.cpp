#include "core/session/session_fields.hpp"

#include <utility>

namespace tovrel {

std::optional<std::string> SessionFields::peer_pub() const {
    std::lock_guard lock(mu_);
    return peer_pub_;
}
std::optional<SessionKey> SessionFields::key() const {
    std::lock_guard lock(mu_);
    return key_;
}
std::optional<std::string> SessionFields::role() const {
    std::lock_guard lock(mu_);
    return role_;
}
std::optional<std::string> SessionFields::peer_id() const {
    std::lock_guard lock(mu_);
    return peer_id_;
}
void SessionFields::set_peer_pub(std::string pub) {
    std::lock_guard lock(mu_);
    peer_pub_ = std::move(pub);
}
void SessionFields::set_role(std::string role) {
    std::lock_guard lock(mu_);
    role_ = std::move(role);
}
void SessionFields::set_key(const SessionKey& key) {
    std::lock_guard lock(mu_);
    key_ = key;
}
void SessionFields::set_peer_id(std::string id) {
    std::lock_guard lock(mu_);
    peer_id_ = std::move(id);
}
void SessionFields::begin(std::string role, const SessionKey& key) {
    std::lock_guard lock(mu_);
    role_ = std::move(role);
    key_ = key;
}
std::optional<SessionKey> SessionFields::key_as(std::string_view role) const {
    std::lock_guard lock(mu_);
    if (!key_ || role_ != role) return std::nullopt;
    return key_;
}

void SessionFields::expect_answer() {
    std::lock_guard lock(mu_);
    request_ = true;
}

bool SessionFields::take_request() {
    std::lock_guard lock(mu_);
    return std::exchange(request_, false);
}

void SessionFields::clear() {
    std::lock_guard lock(mu_);
    key_.reset();
    role_.reset();
    peer_id_.reset();
    peer_pub_.reset();
    request_ = false;
}

}  // namespace tovrel
