#pragma once
// One accepted TCP connection: TLS, then the device service's HTTPS requests, until it
// closes or is upgraded on the relay path and handed to a relay session.
#include "beast.hpp"
#include "shared_state.hpp"

#include <memory>

namespace tovrel {

// Serves `socket` on its own strand; a stopping server drops it at once.
void start_https_session(const std::shared_ptr<SharedState>& state, tcp::socket socket);

}  // namespace tovrel
