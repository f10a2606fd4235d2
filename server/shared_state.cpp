#include "shared_state.hpp"

namespace tovrel {
namespace {

cluster::NodeParts make_parts(const ServerConfig& c, const std::shared_ptr<Metrics>& metrics) {
    if (!c.cluster_url.empty())
        return cluster::join_cluster(c.cluster_url, c.node_id, *c.clock, c.relay, c.ticket_lifetime, c.sweep_interval,
                                     c.log, metrics);
    cluster::NodeParts parts;
    parts.hub = std::make_unique<RelayHub>(*c.clock, c.relay, c.log, metrics);
    parts.tickets = std::make_unique<TicketBook>(*c.clock, c.ticket_lifetime);
    return parts;
}

}  // namespace

SharedState::SharedState(const ServerConfig& c, std::string relay_url)
    : config(c),
      clock(c.clock),
      log(c.log),
      metrics(std::make_shared<Metrics>()),
      certificates(c.cert_file, c.key_file, log),
      registry(open_device_registry(c.registry_url, c.db_file, c.threads, log)),
      parts(make_parts(c, metrics)),
      tickets(*parts.tickets),
      api(*registry, tickets, *clock, c.register_per_address, std::move(relay_url), log, c.login_per_address,
          c.ticket_per_address, metrics, parts.limiters),
      hub(*parts.hub),
      caps(c.connections),
      budget(c.memory_budget_bytes ? c.memory_budget_bytes : MemoryBudget::default_limit()) {}

Gauges SharedState::gauges() const {
    return {hub.online(), hub.sessions(), caps.total(), budget.used(), budget.limit()};
}

}  // namespace tovrel
