/*
 * Builds the state that one server's connections share and reports its load as gauges. The
 * settings decide whether the hub and tickets live in this process or come from joining a cluster.
 * The rest of the state reaches them through references into the parts object, so it needs no
 * knowledge of which was chosen.
 */
#include "server/state/shared_state.hpp"

namespace tovrel {
namespace {

// A configured budget of 0 selects the default limit.
std::size_t budget_of(const ServerConfig& c) {
    return c.memory_budget_bytes ? c.memory_budget_bytes : MemoryBudget::default_limit();
}

// A cluster node's queue for other nodes takes its share of the memory budget: a device's
// message that finds it an eighth full (64 MiB at most) ends its session; the rules'
// deliveries are refused past a quarter.
std::size_t publish_queue_bytes(const ServerConfig& c) {
    // A budget of 256 MiB gives 32 MiB; from 512 MiB up, the 64 MiB cap holds.
    return std::min<std::size_t>(64 * 1024 * 1024, budget_of(c) / 8);
}

cluster::NodeParts make_parts(const ServerConfig& c, const std::shared_ptr<Metrics>& metrics) {
    if (!c.cluster_url.empty())
        return cluster::join_cluster(c.cluster_url, c.node_id, *c.clock, c.relay, c.ticket_lifetime, c.sweep_interval,
                                     c.log, metrics, publish_queue_bytes(c));
    cluster::NodeParts parts;
    parts.hub = std::make_unique<RelayHub>(*c.clock, c.relay, c.log, metrics);
    parts.tickets = std::make_unique<TicketBook>(*c.clock, c.ticket_lifetime);
    return parts;
}

}  // namespace

// Members initialize in the order the header declares them, not the order of this list: metrics
// before parts, parts before tickets, api and hub. The loads are sized from this->homes because
// the parameter of that name has already been moved from.
SharedState::SharedState(const ServerConfig& c, std::string relay_url, StoreWorkers* workers,
                         std::vector<net::any_io_executor> homes)
    : config(c),
      clock(c.clock),
      log(c.log),
      metrics(std::make_shared<Metrics>()),
      certificates(c.cert_file, c.key_file, log),
      registry(open_device_registry(c.registry_url, c.db_file, std::max(c.threads, c.store_threads), log)),
      parts(make_parts(c, metrics)),
      tickets(*parts.tickets),
      api(*registry, tickets, *clock, c.register_per_address, std::move(relay_url), log, c.login_per_address,
          c.ticket_per_address, metrics, parts.limiters),
      hub(*parts.hub),
      caps(c.connections),
      budget(budget_of(c), parts.publish_queue_limit),
      workers(workers),
      homes(std::move(homes)),
      loads(this->homes.size()) {}

Gauges SharedState::gauges() const {
    // The publish queue counts in the used memory below and is also reported alone, so adding the
    // two gauges would count it twice.
    const std::size_t publishing = parts.publish_queue_bytes ? parts.publish_queue_bytes() : 0;
    return {hub.online(),
            hub.sessions(),
            caps.total(),
            budget.used() + publishing,
            budget.limit(),
            publishing,
            parts.publish_queue_limit,
            workers ? workers->waiting() : 0,
            workers ? workers->running() : 0};
}

}  // namespace tovrel
