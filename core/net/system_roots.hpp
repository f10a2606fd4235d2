#pragma once
// The operating system's trusted roots, put into a TLS context.
#include <openssl/ssl.h>

namespace tovrel {

// OpenSSL's default places (SSL_CERT_FILE and SSL_CERT_DIR when set); on Windows also the
// certificates of the ROOT and CA system stores. Returns how many certificates the
// system stores gave (0 where the defaults are all there is).
int load_system_roots(SSL_CTX* ctx);

}  // namespace tovrel
