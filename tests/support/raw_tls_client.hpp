#pragma once
// A blocking TCP/TLS client that does only what a test tells it, byte for byte, from a
// chosen loopback address (127.0.0.2 counts as another client than 127.0.0.1): for
// hostile clients that stall handshakes, declare huge frames or never authenticate.
// It trusts any certificate; it is the attacker. After a TLS 1.3 handshake it may seal its
// records itself, for what no ordinary client sends: empty records, warning alerts, floods
// of key updates, a key update split across records.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    // A TLS 1.3 handshake offering `suite` alone (TLS_AES_128_GCM_SHA256 or
    // TLS_CHACHA20_POLY1305_SHA256), after which this client seals every record it sends
    // (send() included) while OpenSSL only reads.
    bool handshake_sealing_here(const char* suite, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Over TLS; false when the connection is gone.
    bool send(std::string_view bytes);

    // Records sealed here (after handshake_sealing_here), appended to `out` to be sent with
    // send_sealed(): content type 21 alert, 22 handshake, 23 application data.
    static constexpr unsigned char alert = 21, handshake_message = 22, application_data = 23;
    void seal(std::string& out, unsigned char type, std::string_view content);
    // A KeyUpdate (asking the server to update its keys too, or not), in as many records as
    // `pieces` has lengths (they add up to its 5 bytes; one record when empty), and the
    // client's keys change after it.
    void seal_key_update(std::string& out, bool request, const std::vector<std::size_t>& pieces = {});
    // Sealed records to the server; false when the connection is gone.
    bool send_sealed(std::string_view records);
    // How the server ended TLS within `timeout`, dropping what it sends before: the alert it
    // sent (0 for close_notify), no_alert when the connection ended without one, still_open.
    static constexpr int no_alert = -1, still_open = -2;
    int server_end(std::chrono::milliseconds timeout);
    // Plaintext from the server within `timeout` (empty when none came or the connection ended).
    std::string receive(std::chrono::milliseconds timeout);
    // The bytes on the TCP connection, past OpenSSL, until the server closes it or `timeout` passes.
    std::string bytes_until_closed(std::chrono::milliseconds timeout);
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

    struct Sealer;
    static void keep_secret(const ssl_st* ssl, const char* line);

    int fd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string pending_;  // read past the end of an HTTP answer
    Sealer* sealer_ = nullptr;
};

}  // namespace tovrel::test
