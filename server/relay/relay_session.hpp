#pragma once
// One relay (WebSocket) connection: admission by ticket, then a read loop that hands every
// message to the hub and a write queue for what the hub delivers. A connection stays on the
// event loop the listener gave it; what the hub delivers from another loop is posted to it.
#include "server/base/peer_address.hpp"
#include "server/limits/connection_caps.hpp"
#include "server/state/shared_state.hpp"
#include "server/tls/beast.hpp"

#include <chrono>
#include <memory>

namespace tovrel {

// Takes over an HTTPS connection whose request asks for the upgrade on the relay path;
// hello must arrive by `admission_deadline`. A stopping server drops it at once. `slot`
// (its place under the connection caps) is held until the connection ends.
void start_relay_session(const std::shared_ptr<SharedState>& state, TlsStream stream,
                         http::request<http::string_body> request, PeerAddress peer,
                         std::chrono::steady_clock::time_point admission_deadline,
                         std::unique_ptr<ConnectionSlot> slot);

}  // namespace tovrel
