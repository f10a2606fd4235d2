#include "shared_state.hpp"

namespace tovrel {

SharedState::SharedState(const ServerConfig& c, std::string relay_url)
    : config(c),
      clock(c.clock),
      log(c.log),
      metrics(std::make_shared<Metrics>()),
      certificates(c.cert_file, c.key_file, log),
      registry(open_device_registry(c.registry_url, c.db_file, c.threads, log)),
      tickets(*clock, c.ticket_lifetime),
      api(*registry, tickets, *clock, c.register_per_address, std::move(relay_url), log, c.login_per_address,
          c.ticket_per_address, metrics),
      hub(*clock, c.relay, log, metrics),
      caps(c.connections),
      budget(c.memory_budget_bytes ? c.memory_budget_bytes : MemoryBudget::default_limit()) {}

Gauges SharedState::gauges() const {
    return {hub.online(), hub.sessions(), caps.total(), budget.used(), budget.limit()};
}

}  // namespace tovrel
