#pragma once
// One WSS connection to the relay: opening it with the client's settings, and dropping it.
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/net/relay_link.hpp"
#include "core/net/wss_url.hpp"

namespace tovrel {

// `gen` tells connections apart for binary sends bound to one.
struct RelayConnection {
    explicit RelayConnection(const boost::asio::any_io_executor& executor);

    boost::asio::ssl::context tls;
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>> ws;
    std::uint64_t gen = 0;
    bool open = false;

    // Closes the socket at once; whatever waits on it fails.
    void drop();
};

// Name lookup, TCP, TLS with the host checked, then the WebSocket upgrade; the whole
// within timings.open_timeout. Afterwards a ping goes out after keep_alive of silence
// and the connection fails after twice that. Incoming messages have no size limit.
boost::asio::awaitable<void> open_relay_connection(RelayConnection& c, const WssUrl& url, const RelayTimings& timings);

}  // namespace tovrel
