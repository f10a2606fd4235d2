#pragma once
// A session peer that follows the protocol only as far as a test wants: it registers at
// a real tovrel-server, is admitted to its relay, announces a key of its own, asks a
// device for a session and derives the session key with the client's own seal functions;
// after that it sends whatever it is told, sealed or not, well-formed or not. Binary
// messages it receives (the other end's screen) are dropped; control messages are kept.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/crypto/seal.hpp"
#include "relay_test_client.hpp"

namespace tovrel::test {

class HostilePeer {
public:
    // Registers at 127.0.0.1:`port`, is admitted and sends its public key.
    HostilePeer(ClientContext& context, std::uint16_t port);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    const std::string& device_id() const { return device_id_; }

    // Asks `target` for a session.
    void ask(const std::string& target, const std::string& pin);
    // Waits for the accept and derives the key from the last public key the relay passed
    // on. Throws when no accept comes in time.
    void await_accept(std::chrono::milliseconds limit = 10s);
    const SessionKey& key() const { return key_; }

    // ---- anything at all ----
    void send_control(const Json& msg);
    void send_text(std::string text);  // a text frame as it is
    void send_binary(std::span<const std::uint8_t> msg);
    void send_sealed(std::string_view plaintext);  // sealed with the session key
    void send_file_chunk(std::string_view fid, std::span<const std::uint8_t> part);

    // The next control message of `type` after those already taken; nullopt after `limit`.
    std::optional<Json> wait_control(std::string_view type, std::chrono::milliseconds limit = 5s);

private:
    void on_message(WsMessage&& m);

    std::unique_ptr<HttpsClient> https_;
    std::unique_ptr<RelayTestClient> relay_;
    std::string device_id_;
    KeyPair keys_;
    SessionKey key_{};

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Json> controls_;
    std::optional<std::string> peer_pub_;
};

}  // namespace tovrel::test
