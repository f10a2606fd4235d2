#include "raw_tls_client.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tovrel::test {

// The client's TLS 1.3 write keys (RFC 8446 §7.1, §7.3): from its application traffic
// secret, which OpenSSL's key log gives out, and from each update of it.
struct RawTlsClient::Sealer {
    std::vector<unsigned char> secret;
    const EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    unsigned char iv[12] = {};
    std::uint64_t sequence = 0;

    ~Sealer() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_KDF_free(kdf);
    }

    // HKDF-Expand-Label(secret, label, "", length) with SHA-256.
    std::vector<unsigned char> expand_label(std::string_view label, std::size_t length) const {
        std::string info = {static_cast<char>(length >> 8), static_cast<char>(length)};
        const std::string full = "tls13 " + std::string(label);
        info += static_cast<char>(full.size()) + full + '\0';
        EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
        int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                                 const_cast<unsigned char*>(secret.data()),
                                                                 secret.size()),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                               OSSL_PARAM_construct_end()};
        std::vector<unsigned char> out(length);
        const int ok = k ? EVP_KDF_derive(k, out.data(), out.size(), params) : 0;
        EVP_KDF_CTX_free(k);
        if (ok != 1) throw std::runtime_error("cannot derive TLS keys");
        return out;
    }

    void derive_keys() {
        const auto key = expand_label("key", EVP_CIPHER_get_key_length(cipher));
        const auto nonce = expand_label("iv", sizeof iv);
        std::memcpy(iv, nonce.data(), sizeof iv);
        if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1)
            throw std::runtime_error("cannot set the TLS key");
        sequence = 0;
    }

    void next_keys() {
        secret = expand_label("traffic upd", secret.size());
        derive_keys();
    }
};

void RawTlsClient::keep_secret(const ssl_st* ssl, const char* line) {
    auto* self = static_cast<RawTlsClient*>(SSL_get_app_data(ssl));
    const std::string_view text(line), label = "CLIENT_TRAFFIC_SECRET_0 ";
    if (!self || !self->sealer_ || text.rfind(label, 0) != 0) return;
    const std::string_view hex = text.substr(text.rfind(' ') + 1);
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    self->sealer_->secret.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        self->sealer_->secret.push_back(static_cast<unsigned char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
}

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
    delete sealer_;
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

bool RawTlsClient::handshake_sealing_here(const char* suite, std::chrono::milliseconds timeout) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx_, suite) != 1) throw std::runtime_error("unknown TLS 1.3 suite");
    SSL_CTX_set_keylog_callback(ctx_, keep_secret);
    sealer_ = new Sealer;
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    set_timeout(timeout);
    if (SSL_connect(ssl_) != 1 || sealer_->secret.size() != 32) return false;
    const std::uint32_t id = SSL_CIPHER_get_id(SSL_get_current_cipher(ssl_));
    sealer_->cipher = id == TLS1_3_CK_AES_128_GCM_SHA256         ? EVP_aes_128_gcm()
                      : id == TLS1_3_CK_CHACHA20_POLY1305_SHA256 ? EVP_chacha20_poly1305()
                                                                 : nullptr;
    if (!sealer_->cipher) return false;
    sealer_->derive_keys();
    return true;
}

void RawTlsClient::seal(std::string& out, unsigned char type, std::string_view content) {
    Sealer& s = *sealer_;
    constexpr std::size_t tag = 16;
    const std::size_t inner = content.size() + 1, body = inner + tag;
    const unsigned char header[5] = {application_data, 3, 3, static_cast<unsigned char>(body >> 8),
                                     static_cast<unsigned char>(body)};
    unsigned char nonce[sizeof s.iv];
    std::memcpy(nonce, s.iv, sizeof nonce);
    for (int i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] ^= static_cast<unsigned char>(s.sequence >> (8 * i));
    ++s.sequence;
    std::string plain(content);
    plain += static_cast<char>(type);
    const std::size_t at = out.size();
    out.resize(at + sizeof header + body);
    auto* record = reinterpret_cast<unsigned char*>(out.data() + at);
    std::memcpy(record, header, sizeof header);
    int n = 0;
    if (EVP_EncryptInit_ex(s.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(s.ctx, nullptr, &n, header, sizeof header) != 1 ||
        EVP_EncryptUpdate(s.ctx, record + sizeof header, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(s.ctx, record + sizeof header + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, tag, record + sizeof header + inner) != 1)
        throw std::runtime_error("cannot seal a record");
}

void RawTlsClient::seal_key_update(std::string& out, bool request, const std::vector<std::size_t>& pieces) {
    const std::string message = {24, 0, 0, 1, static_cast<char>(request ? 1 : 0)};
    std::size_t at = 0;
    for (const std::size_t n : pieces.empty() ? std::vector<std::size_t>{message.size()} : pieces) {
        seal(out, handshake_message, std::string_view(message).substr(at, n));
        at += n;
    }
    sealer_->next_keys();
}

bool RawTlsClient::send_sealed(std::string_view records) {
    set_timeout(std::chrono::seconds(5));
    while (!records.empty()) {
        const ssize_t n = ::send(fd_, records.data(), records.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        records.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int RawTlsClient::server_end(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[16 * 1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return still_open;
        set_timeout(left);
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) continue;
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SSL) {
            const int reason = ERR_GET_REASON(ERR_peek_error());
            ERR_clear_error();
            if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
                return reason - SSL_AD_REASON_OFFSET;
            return no_alert;
        }
        if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
            continue;
        return no_alert;
    }
}

std::string RawTlsClient::receive(std::chrono::milliseconds timeout) {
    bool ended = false;
    return read_some(timeout, ended);
}

std::string RawTlsClient::bytes_until_closed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string got;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return got;
        set_timeout(left);
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return got;
    }
}

bool RawTlsClient::send(std::string_view bytes) {
    if (sealer_) {
        std::string records;
        for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024)
            seal(records, application_data, bytes.substr(at, 16 * 1024));
        return send_sealed(records);
    }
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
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
