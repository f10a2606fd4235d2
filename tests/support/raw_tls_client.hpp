#pragma once
// A blocking TCP/TLS client that does only what a test tells it, byte for byte, from a
// chosen loopback address (127.0.0.2 counts as another client than 127.0.0.1): for
// hostile clients that stall handshakes, declare huge frames or never authenticate.
// It trusts any certificate; it is the attacker.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace tovrel::test {

class RawTlsClient {
public:
    // Connects over TCP from `source` (an IPv4 loopback address); throws when it cannot.
    explicit RawTlsClient(std::uint16_t port, const std::string& source = "127.0.0.1");
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // Plain bytes on the TCP connection (before or instead of TLS).
    void send_plain(std::string_view bytes);
    // The TLS handshake; false when it fails or takes longer than `timeout`.
    bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Over TLS; false when the connection is gone.
    bool send(std::string_view bytes);
    // An HTTP request (with Connection: keep-alive) and the status of its answer; 0 when the
    // connection closed or nothing came within `timeout`.
    int request(std::string_view method, std::string_view target, std::string_view body,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The WebSocket upgrade on `path`; true on 101.
    bool upgrade(std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads and drops until the server closes the connection (true) or `timeout` passes (false).
    bool closed_within(std::chrono::milliseconds timeout);
    // Before any handshake: whether the server has closed the connection, without waiting.
    bool closed_now();

private:
    // Bytes read over TLS (or plain TCP before the handshake) within `timeout`; empty at the end.
    std::string read_some(std::chrono::milliseconds timeout, bool& ended);
    void set_timeout(std::chrono::milliseconds timeout);

    int fd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string pending_;  // read past the end of an HTTP answer
};

}  // namespace tovrel::test
