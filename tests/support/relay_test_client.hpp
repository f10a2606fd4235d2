#pragma once
// A small WSS and HTTPS client for tests and benchmarks of tovrel-server.
// Blocking calls on top of an asynchronous core: every client of one
// ClientContext shares its network threads, so thousands can be open at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::test {

using namespace std::chrono_literals;

// Network threads and TLS trust (one CA file) shared by clients.
class ClientContext {
public:
    explicit ClientContext(const std::filesystem::path& ca_file, unsigned threads = 1);
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct HttpResult {
    int status = 0;
    std::string body;
};

// JSON over HTTPS with the client's fixed headers; keeps its connection open between calls.
class HttpsClient {
public:
    HttpsClient(ClientContext& context, std::string host, std::uint16_t port);
    ~HttpsClient();

    // Throws when no answer arrives (connection, TLS, time-out).
    HttpResult request(std::string_view method, std::string_view target, std::string_view body,
                       std::chrono::milliseconds timeout = 10s);
    HttpResult post(std::string_view target, std::string_view body) { return request("POST", target, body); }
    // Sends raw bytes after the TLS handshake and returns whatever comes back until the server closes.
    std::string raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout = 10s);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

struct WsMessage {
    bool binary = false;
    std::string data;
};

class RelayTestClient {
public:
    struct Options {
        // Client frames are masked through this buffer; 128 KiB keeps 100 KB frames in one write.
        std::size_t write_buffer_bytes = 128 * 1024;
    };

    explicit RelayTestClient(ClientContext& context);
    RelayTestClient(ClientContext& context, Options options);
    ~RelayTestClient();
    RelayTestClient(const RelayTestClient&) = delete;
    RelayTestClient& operator=(const RelayTestClient&) = delete;

    // wss://host:port/path; throws when the connection or the handshake fails.
    void connect(const std::string& url, std::chrono::milliseconds timeout = 10s);

    // Wait until the message is written; throw when it cannot be.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    // One frame of a binary message sent in pieces (the first frame starts it, `last` ends it).
    void send_fragment(std::string bytes, bool last);
    // Queue without waiting; `done` runs on a network thread.
    void post_binary(std::string bytes, std::function<void(bool ok)> done = nullptr);
    // Sends a ping without waiting, unless one is on its way (the server answers it with a
    // pong the client swallows).
    void post_ping();

    // The next message, or nothing after `timeout` or once the connection is closed and drained.
    std::optional<WsMessage> receive(std::chrono::milliseconds timeout = 5s);
    // Receives until a text message of `type` arrives (others are dropped); its JSON text.
    std::optional<std::string> receive_type(std::string_view type, std::chrono::milliseconds timeout = 5s);

    // Messages go to `handler` on a network thread instead of the queue.
    void on_message(std::function<void(WsMessage&&)> handler);

    // Stop and resume reading from the socket (a slow consumer). Pausing takes
    // effect once the read in progress has completed with a message; until then
    // pings are still answered.
    void pause_reading();
    void resume_reading();

    bool closed() const;
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    std::string close_reason() const;

    void close();  // sends a close frame and waits briefly for the answer
    void abort();  // drops the TCP connection

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Service calls as the client makes them; they throw on any answer but 200.
struct DeviceCredentials {
    std::string device_id;
    std::string token;
};
DeviceCredentials register_device(HttpsClient& https, const std::string& name = "test-device",
                                  const std::string& os = "linux");
struct Ticket {
    std::string ticket;
    std::string relay_url;
};
Ticket fetch_ticket(HttpsClient& https, const DeviceCredentials& device);

}  // namespace tovrel::test
