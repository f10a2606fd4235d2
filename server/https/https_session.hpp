#pragma once
// One accepted TCP connection: TLS, then the device service's HTTPS requests, until it
// closes or is upgraded on the relay path and handed to a relay session.
#include "server/base/peer_address.hpp"
#include "server/limits/connection_caps.hpp"
#include "server/state/shared_state.hpp"
#include "server/tls/beast.hpp"

#include <memory>

namespace tovrel {

// Serves `socket` on its own strand; a stopping server drops it at once. `slot` is its
// place under the connection caps, held until the connection (or its relay session) ends.
void start_https_session(const std::shared_ptr<SharedState>& state, tcp::socket socket, PeerAddress peer,
                         std::unique_ptr<ConnectionSlot> slot);

}  // namespace tovrel
