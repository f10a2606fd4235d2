#pragma once
// One accepted TCP connection: TLS, then the device service's HTTPS requests, until it
// closes or is upgraded on the relay path and handed to a relay session.
#include "beast.hpp"
#include "connection_caps.hpp"
#include "peer_address.hpp"
#include "shared_state.hpp"

#include <memory>

namespace tovrel {

// Serves `socket` on its own strand; a stopping server drops it at once. `slot` is its
// place under the connection caps, held until the connection (or its relay session) ends.
void start_https_session(const std::shared_ptr<SharedState>& state, tcp::socket socket, PeerAddress peer,
                         std::unique_ptr<ConnectionSlot> slot);

}  // namespace tovrel
