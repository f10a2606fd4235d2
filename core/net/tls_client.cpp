/*
 * Builds the client-side TLS context and tells address literals from host names by letting Asio
 * parse them.
 */
#include "core/net/tls_client.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/net/system_roots.hpp"

namespace tovrel {

boost::asio::ssl::context tls_client_context() {
    namespace ssl = boost::asio::ssl;
    ssl::context ctx(ssl::context::tls_client);
    load_system_roots(ctx.native_handle());
    ctx.set_verify_mode(ssl::verify_peer);
    // The tls_client method negotiates the version, so the lower bound is set separately.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace tovrel
