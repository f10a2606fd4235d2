#pragma once
// A small HTTPS server on 127.0.0.1 for client tests: records every request and answers
// with whatever the test scripts (status, body, delay). One thread per connection.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tovrel::test {

struct HttpRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    // The value of the first header of that name (case-insensitive), or nullptr.
    const std::string* header(const std::string& name) const;
};

struct HttpReply {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};  // before answering
};

class FakeService {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    FakeService(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem, Handler handler);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    // Stops accepting and waits for every connection to finish; the counts are final after.
    void stop();
    std::vector<HttpRequest> requests() const;
    // Connections whose TLS handshake did not complete (the client refused us, say).
    int failed_handshakes() const { return failed_handshakes_; }

private:
    void accept_loop();
    void serve(int fd);
    bool wait_for_stop(std::chrono::milliseconds d) const;

    SSL_CTX* ctx_ = nullptr;
    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<HttpRequest> requests_;
    std::atomic<int> failed_handshakes_{0};
};

}  // namespace tovrel::test
