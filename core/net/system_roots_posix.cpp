/*
 * Relies on OpenSSL's default lookup paths alone, without counting certificates.
 */
#include "core/net/system_roots.hpp"

namespace tovrel {

int load_system_roots(SSL_CTX* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
    return 0;
}

}  // namespace tovrel
