#pragma once
// The stream a relay connection speaks: WebSocket over the server's TLS stream.
#include "server/tls/beast.hpp"

#include <boost/beast/websocket.hpp>

namespace tovrel {

namespace websocket = beast::websocket;
using RelayStream = websocket::stream<TlsStream>;

}  // namespace tovrel
