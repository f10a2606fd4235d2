#include "server/tls/tls_context.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace tovrel {

void set_up_server_tls(boost::asio::ssl::context& tls, const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file) {
    namespace ssl = boost::asio::ssl;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // TLS 1.3: AES-128-GCM first (it costs ~15 % less per byte than AES-256-GCM, and the relay
    // opens and seals every byte it forwards; the frames inside are sealed end to end anyway),
    // unless the client puts ChaCha20 first, as one without AES instructions does.
    if (!SSL_CTX_set_ciphersuites(tls.native_handle(),
                                  "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"))
        throw std::runtime_error("cannot set the TLS 1.3 cipher suites");
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    // An idle connection gives its record buffers back; a busy one takes what has arrived,
    // several records, per receive (see TlsSocket). Until a connection is admitted its
    // receive buffer holds one record: a client that stalls mid-record holds no more.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(tls.native_handle(), 1);
    // Records to the kernel where it and OpenSSL can do them; otherwise OpenSSL keeps them.
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_ENABLE_KTLS);
    // No server-side session cache: it would keep a session for every connected device.
    // Resumption still works with the (stateless) tickets the clients hold.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(cert_file.string(), ec);
    if (ec) throw std::runtime_error("cannot load the certificate " + cert_file.string() + ": " + ec.message());
    tls.use_private_key_file(key_file.string(), ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load the private key " + key_file.string() + ": " + ec.message());
}

}  // namespace tovrel
