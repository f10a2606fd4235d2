#pragma once
// What every connection of one server shares: its settings, clock and log, the TLS
// context, the device registry, the relay tickets, the service API, the relay hub and
// the set of open connections.
#include "beast.hpp"
#include "connection_set.hpp"
#include "device_registry.hpp"
#include "relay_hub.hpp"
#include "server.hpp"
#include "service_api.hpp"
#include "ticket_book.hpp"

#include <memory>
#include <string>

namespace tovrel {

struct SharedState {
    // `config` has its clock and log set.
    SharedState(const ServerConfig& config, std::string relay_url);

    const ServerConfig config;
    const std::shared_ptr<const Clock> clock;
    const LogSink log;
    ssl::context tls{ssl::context::tls_server};
    DeviceRegistry registry;
    TicketBook tickets;
    ServiceApi api;
    RelayHub hub;
    ConnectionSet connections;
};

}  // namespace tovrel
