#pragma once
// The Asio and Beast names the server's network files share.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/tls/tls_socket.hpp"

namespace tovrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = TlsSocket;
using Strand = net::strand<net::io_context::executor_type>;

// Completion token that hands errors back as values instead of throwing.
inline constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

}  // namespace tovrel
