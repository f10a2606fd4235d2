#include "shared_state.hpp"

#include "tls_context.hpp"

namespace tovrel {

SharedState::SharedState(const ServerConfig& c, std::string relay_url)
    : config(c),
      clock(c.clock),
      log(c.log),
      registry(c.db_file),
      tickets(*clock, c.ticket_lifetime),
      api(registry, tickets, *clock, c.register_per_address, std::move(relay_url), log),
      hub(*clock, c.relay, log) {
    set_up_server_tls(tls, c.cert_file, c.key_file);
}

}  // namespace tovrel
