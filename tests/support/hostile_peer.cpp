#include "hostile_peer.hpp"

#include <stdexcept>

#include "core/wire/file_chunk.hpp"

namespace tovrel::test {

HostilePeer::HostilePeer(ClientContext& context, std::uint16_t port)
    : https_(std::make_unique<HttpsClient>(context, "127.0.0.1", port)),
      relay_(std::make_unique<RelayTestClient>(context)),
      keys_(make_keys()) {
    const DeviceCredentials creds = register_device(*https_, "hostile");
    const Ticket ticket = fetch_ticket(*https_, creds);
    relay_->connect(ticket.relay_url);
    relay_->on_message([this](WsMessage&& m) { on_message(std::move(m)); });
    relay_->send_text(write_json(Json{{"type", "hello"}, {"ticket", ticket.ticket}}));
    const auto ready = wait_control("ready", 10s);
    if (!ready) throw std::runtime_error("the relay did not admit the hostile peer");
    device_id_ = ready->value("device_id", "");
    send_control(Json{{"type", "key"}, {"pub", keys_.pub_b64}});
}

HostilePeer::~HostilePeer() { relay_->on_message(nullptr); }

void HostilePeer::on_message(WsMessage&& m) {
    if (m.binary) return;
    Json j;
    try {
        j = read_json(m.data);
    } catch (const std::exception&) {
        return;
    }
    std::lock_guard lock(mu_);
    if (j.is_object() && j.value("type", "") == "key" && j.contains("pub") && j["pub"].is_string())
        peer_pub_ = j["pub"].get<std::string>();
    controls_.push_back(std::move(j));
    changed_.notify_all();
}

void HostilePeer::ask(const std::string& target, const std::string& pin) {
    send_control(Json{{"type", "connect"}, {"target", target}, {"pin", pin}});
}

void HostilePeer::await_accept(std::chrono::milliseconds limit) {
    if (!wait_control("accepted", limit))
        throw std::runtime_error("no accept within " + std::to_string(limit.count()) + " ms");
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return peer_pub_.has_value(); }))
        throw std::runtime_error("no public key with the accept");
    key_ = derive_key(keys_.priv, *peer_pub_);
}

void HostilePeer::send_control(const Json& msg) { relay_->send_text(write_json(msg)); }

void HostilePeer::send_text(std::string text) { relay_->send_text(std::move(text)); }

void HostilePeer::send_binary(std::span<const std::uint8_t> msg) {
    relay_->send_binary(std::string(reinterpret_cast<const char*>(msg.data()), msg.size()));
}

void HostilePeer::send_sealed(std::string_view plaintext) {
    send_binary(
        seal_message(key_, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size())));
}

void HostilePeer::send_file_chunk(std::string_view fid, std::span<const std::uint8_t> part) {
    send_binary(file_chunk::frame(fid, encrypt(key_, part)));
}

std::optional<Json> HostilePeer::wait_control(std::string_view type, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
        while (!controls_.empty()) {
            Json j = std::move(controls_.front());
            controls_.pop_front();
            if (j.is_object() && j.value("type", "") == type) {
                found = std::move(j);
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace tovrel::test
