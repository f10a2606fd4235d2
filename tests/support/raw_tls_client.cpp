#include "raw_tls_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tovrel::test {

RawTlsClient::RawTlsClient(std::uint16_t port, const std::string& source) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("no socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect from " + source + " to port " + std::to_string(port));
    }
}

RawTlsClient::~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
}

void RawTlsClient::set_timeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void RawTlsClient::send_plain(std::string_view bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("send failed");
}

bool RawTlsClient::handshake(std::chrono::milliseconds timeout) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    set_timeout(timeout);
    return SSL_connect(ssl_) == 1;
}

bool RawTlsClient::send(std::string_view bytes) {
    set_timeout(std::chrono::seconds(5));
    while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawTlsClient::read_some(std::chrono::milliseconds timeout, bool& ended) {
    set_timeout(timeout);
    char buf[16 * 1024];
    ended = false;
    if (!ssl_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return {};
    }
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    const int err = SSL_get_error(ssl_, n);
    // A receive time-out shows as a syscall error with EAGAIN; anything else is the end.
    ended = !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) && err != SSL_ERROR_WANT_READ;
    return {};
}

int RawTlsClient::request(std::string_view method, std::string_view target, std::string_view body,
                          std::chrono::milliseconds timeout) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                      "Connection: keep-alive\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    if (!send(req)) return 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    for (;;) {
        if (auto head_end = got.find("\r\n\r\n"); head_end != std::string::npos) {
            std::size_t length = 0;
            if (auto cl = got.find("Content-Length: "); cl != std::string::npos && cl < head_end)
                length = std::stoul(got.substr(cl + 16));
            if (got.size() >= head_end + 4 + length) {
                pending_ = got.substr(head_end + 4 + length);
                return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        bool ended = false;
        got += read_some(left, ended);
        if (ended) return 0;
    }
}

bool RawTlsClient::upgrade(std::string_view path, std::chrono::milliseconds timeout) {
    const std::string req = "GET " + std::string(path) +
                            " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send(req)) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        bool ended = false;
        got += read_some(left, ended);
        if (ended) return false;
    }
    return got.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawTlsClient::closed_within(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (auto left = timeout;;) {
        bool ended = false;
        read_some(std::max(left, std::chrono::milliseconds(1)), ended);
        if (ended) return true;
        left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
    }
}

bool RawTlsClient::closed_now() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace tovrel::test
