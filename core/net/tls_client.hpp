#pragma once
// The TLS client set-up of every connection the client opens, to the device service and
// to the relay alike: the system's trusted roots, TLS 1.2 at least, the peer verified,
// the host named for SNI and checked against the certificate.
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tovrel {

// A fresh context. The trusted roots are read now, so SSL_CERT_FILE and SSL_CERT_DIR
// count as they are when the connection is made.
boost::asio::ssl::context tls_client_context();

// True for an IPv4 or IPv6 address literal (without brackets).
bool is_ip_address(const std::string& host);

// Before the handshake on `tls` (an Asio or Beast TLS stream): SNI carries names only,
// never address literals; the certificate must name `host`. Throws
// boost::system::system_error when OpenSSL refuses the name.
template <class TlsStream>
void expect_server_name(TlsStream& tls, const std::string& host) {
    namespace ssl = boost::asio::ssl;
    if (!is_ip_address(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
}

}  // namespace tovrel
