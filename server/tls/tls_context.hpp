#pragma once
// The server side of TLS: TLS 1.2 at least, no renegotiation, the certificate chain and
// its private key from PEM files.
#include <boost/asio/ssl/context.hpp>

#include <filesystem>

namespace tovrel {

// Throws std::runtime_error naming the file that could not be loaded.
void set_up_server_tls(boost::asio::ssl::context& tls, const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file);

}  // namespace tovrel
