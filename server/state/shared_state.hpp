#pragma once
// What every connection of one server shares: its settings, clock and log, the TLS
// context for new connections, the counters, the device registry, the relay tickets, the service API, the relay hub and
// the set of open connections with their caps and memory budget.
#include "server/base/metrics.hpp"
#include "server/cluster/cluster.hpp"
#include "server/hub/relay_hub.hpp"
#include "server/limits/memory_budget.hpp"
#include "server/registry/device_registry.hpp"
#include "server/service/service_api.hpp"
#include "server/service/ticket_book.hpp"
#include "server/state/connection_set.hpp"
#include "server/state/loop_loads.hpp"
#include "server/state/server_config.hpp"
#include "server/store/store_workers.hpp"
#include "server/tls/beast.hpp"
#include "server/tls/certificate_store.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovrel {

struct SharedState {
    // `config` has its clock and log set. `workers` (none: every call inline) outlive the
    // network threads' handlers; `homes`: the executors of the event loops, each run by one thread.
    SharedState(const ServerConfig& config, std::string relay_url, StoreWorkers* workers,
                std::vector<net::any_io_executor> homes);

    const ServerConfig config;
    const std::shared_ptr<const Clock> clock;
    const LogSink log;
    const std::shared_ptr<Metrics> metrics;
    CertificateStore certificates;  // the TLS context for new connections
    const std::unique_ptr<DeviceRegistry> registry;
    // In this process alone, or shared with the other nodes of a cluster (--cluster).
    cluster::NodeParts parts;
    Tickets& tickets;
    ServiceApi api;
    Hub& hub;
    ConnectionSet connections;
    ConnectionCaps caps;
    MemoryBudget budget;
    // Service calls run here when set; relay calls when the hub is a cluster's.
    StoreWorkers* const workers;
    StoreWorkers* relay_workers() const { return config.cluster_url.empty() ? nullptr : workers; }
    const std::vector<net::any_io_executor> homes;
    LoopLoads loads;  // of homes, by index

    Gauges gauges() const;
};

}  // namespace tovrel
