#include "core/net/relay_connection.hpp"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "core/net/tls_client.hpp"
#include "core/wire/version.hpp"

namespace tovrel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

RelayConnection::RelayConnection(const asio::any_io_executor& executor)
    : tls(tls_client_context()), ws(executor, tls) {}

void RelayConnection::drop() {
    open = false;
    beast::get_lowest_layer(ws).close();
}

asio::awaitable<void> open_relay_connection(RelayConnection& c, const WssUrl& u, const RelayTimings& t) {
    auto& tcp_layer = beast::get_lowest_layer(c.ws);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    tcp_layer.expires_after(t.open_timeout);
    const auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
    tcp_layer.socket().set_option(tcp::no_delay(true));
    // Few unsent bytes in the kernel: a write completes about when its frame has left, so
    // the share loop's wait measures the link instead of filling a socket buffer of megabytes.
    // Windows has no such option; its send buffer grows on its own.
#if defined(TCP_NOTSENT_LOWAT)
    const int unsent_max = 16 * 1024;
    setsockopt(tcp_layer.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max, sizeof unsent_max);
#endif

    auto& tls = c.ws.next_layer();
    expect_server_name(tls, u.host);
    co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    tcp_layer.expires_never();  // the websocket layer keeps its own time from here on

    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = t.open_timeout;
    timeouts.idle_timeout = 2 * t.keep_alive;  // ping at half, give up at the end
    timeouts.keep_alive_pings = true;
    c.ws.set_option(timeouts);
    c.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, client_user_agent); }));
    // The relay takes nothing over 16 MiB from a device, so nothing larger comes from it;
    // a message that would be is refused before it fills memory.
    c.ws.read_message_max(16 * 1024 * 1024);
    c.ws.auto_fragment(false);
    c.ws.write_buffer_bytes(128 * 1024);
    co_await c.ws.async_handshake(u.host_header, u.target, asio::use_awaitable);
}

}  // namespace tovrel
