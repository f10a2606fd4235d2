/*
 * Runs a TLS server that handles one HTTP request per connection. The constructor binds the socket
 * and starts the acceptor thread, which gives each connection a worker; the worker reads the
 * request, records it, asks the handler for a reply and closes. A pipe carries the stop signal to
 * the acceptor and to workers sitting out a delay. The mutex guards the worker list and the
 * recorded requests, which the threads share with the test.
 */
#include "fake_service.hpp"

#include <algorithm>
#include <cctype>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tovrel::test {
namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Takes the request line and the headers, each ended by CRLF. The line is cut at its first and
// last space: "GET /a HTTP/1.1" has them at 3 and 6, so the target is the 2 characters from 4.
// False if there are no two separate spaces or a header lacks a colon.
bool parse_head(const std::string& head, HttpRequest& req) {
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto s1 = line.find(' ');
    const auto s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        if (h.empty()) break;
        const auto colon = h.find(':');
        if (colon == std::string::npos) return false;
        req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
    }
    return true;
}

}  // namespace

const std::string* HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return &v;
    return nullptr;
}

FakeService::FakeService(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem, Handler handler)
    : handler_(std::move(handler)) {
    // Writing to a client that already gave up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("fake service: cannot load certificate");

    // The byte that stop() writes here is not read back, so the pipe stays readable and wakes
    // every thread that polls it, now or later.
    if (pipe(stop_pipe_) != 0) throw std::runtime_error("fake service: pipe failed");
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below finds out which.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake service: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the socket, the pipe and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
    // The threads must be joined before the descriptors and the context they use go away.
    stop();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    SSL_CTX_free(ctx_);
}

void FakeService::stop() {
    // After the first stop the acceptor is no longer joinable, so a second call, such as the
    // destructor's, does nothing.
    if (!acceptor_.joinable()) return;
    if (write(stop_pipe_[1], "x", 1) < 0) { /* the threads time out on their own */
    }
    // With the acceptor gone no worker can be added, so the list taken below is complete.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The workers are joined outside the lock, since a worker needs the mutex to record its
        // request and would otherwise deadlock with this thread.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::vector<HttpRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True as soon as stop() has been called, false once d has passed without it.
bool FakeService::wait_for_stop(std::chrono::milliseconds d) const {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(d.count())) > 0;
}

void FakeService::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Stop is checked before the listening socket, so a connection still waiting then is not
        // accepted.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeService::serve(int fd) {
    // A stuck client must not hang the test's teardown.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    auto finish = [&] {
        SSL_free(ssl);
        close(fd);
    };
    if (SSL_accept(ssl) != 1) {
        ++failed_handshakes_;
        ERR_clear_error();
        return finish();
    }

    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The head may arrive in pieces, and the last read may already contain the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return finish();
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    // The two extra bytes keep the CRLF of the last header; the body starts after all four.
    if (!parse_head(data.substr(0, head_end + 2), req)) return finish();
    std::size_t body_len = 0;
    if (const auto* cl = req.header("Content-Length")) body_len = std::stoul(*cl);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < body_len) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return finish();
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test sees the request while its reply is still
        // delayed. A request that breaks off earlier is not recorded.
        requests_.push_back(req);
    }

    const HttpReply reply = handler_(req);
    // A stop during the delay drops the connection unanswered, so teardown need not wait for a
    // long delay to pass.
    if (reply.delay.count() > 0 && wait_for_stop(reply.delay)) return finish();
    const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
    finish();
}

}  // namespace tovrel::test
