/*
 * Gives the refusal, limit and unavailability enums their label texts and renders all metrics in
 * the Prometheus text format. prometheus() joins two sources: gauges that the caller has filled
 * in, and counters that this object keeps. Each counter is loaded on its own while others may
 * change, so a page is not one consistent snapshot. The array index of a counter is its enum
 * value, which name_of turns into the label.
 */
#include "server/base/metrics.hpp"

namespace tovrel {

// The table is indexed by the enum value, so its entries must stand in the order of the
// enumerators. count_ is only the number of reasons and must not be passed in: it would read past
// the end.
const char* name_of(Refusal r) {
    static constexpr const char* names[] = {"connections_total", "connections_per_address",
                                            "register_rate",     "login_rate",
                                            "ticket_rate",       "connect_rate",
                                            "connect_backoff",   "pin_guard",
                                            "bad_ticket"};
    // Stops the build when a reason is added without a name. It compares counts only, so two names
    // in the wrong order would still compile and swap their labels.
    static_assert(std::size(names) == static_cast<std::size_t>(Refusal::count_));
    return names[static_cast<std::size_t>(r)];
}

const char* name_of(LimitHit l) {
    static constexpr const char* names[] = {"tls_handshake_time",   "first_request_time", "unauthenticated_requests",
                                            "unauthenticated_time", "hello_time",         "hello_size",
                                            "message_size",         "queue_size",         "memory_budget",
                                            "publish_queue"};
    // Adding a limit needs a name at the same position in the table above.
    static_assert(std::size(names) == static_cast<std::size_t>(LimitHit::count_));
    return names[static_cast<std::size_t>(l)];
}

const char* name_of(Unavailability u) {
    static constexpr const char* names[] = {"registry", "cluster", "pool_full"};
    static_assert(std::size(names) == static_cast<std::size_t>(Unavailability::count_));
    return names[static_cast<std::size_t>(u)];
}

// Builds the whole page in one string. Each metric call must come directly before the values of
// that metric, since the format keeps the lines of one metric together under its header.
std::string Metrics::prometheus(const Gauges& g) const {
    std::string out;
    auto metric = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The series text includes any labels, and the value follows after a space: three sessions
    // give "tovrel_sessions 3".
    auto value = [&](const std::string& series, std::uint64_t v) { out += series + " " + std::to_string(v) + "\n"; };

    metric("tovrel_devices_online", "gauge", "Devices admitted on the relay.");
    value("tovrel_devices_online", g.devices_online);
    metric("tovrel_sessions", "gauge", "Sessions between two devices.");
    value("tovrel_sessions", g.sessions);
    metric("tovrel_connections", "gauge", "Open TCP connections, admitted or not.");
    value("tovrel_connections", g.connections);
    metric("tovrel_buffered_bytes", "gauge",
           "Bytes queued for devices, held in their read buffers and waiting for other nodes of a cluster.");
    value("tovrel_buffered_bytes", g.buffered_bytes);
    metric("tovrel_memory_budget_bytes", "gauge", "Limit on tovrel_buffered_bytes.");
    value("tovrel_memory_budget_bytes", g.budget_bytes);
    metric("tovrel_forwarded_bytes_total", "counter", "Bytes forwarded between the devices of sessions.");
    value("tovrel_forwarded_bytes_total", forwarded_bytes_.load());
    metric("tovrel_forwarded_messages_total", "counter", "Messages forwarded between the devices of sessions.");
    value("tovrel_forwarded_messages_total", forwarded_messages_.load());
    metric("tovrel_refusals_total", "counter", "Requests and connections refused, by reason.");
    // Writes a line for every reason, also for those still at 0, so that a series exists before
    // its first refusal. Index 2, for example, gives
    // tovrel_refusals_total{reason="register_rate"}. The names go in unescaped, so they must not
    // contain quotes, backslashes or line breaks.
    for (std::size_t i = 0; i < refusals_.size(); ++i)
        value(std::string("tovrel_refusals_total{reason=\"") + name_of(static_cast<Refusal>(i)) + "\"}",
              refusals_[i].load());
    metric("tovrel_limits_hit_total", "counter",
           "Connections closed by a limit, by limit (publish_queue: sessions across nodes ended).");
    // Index 0 is labelled tls_handshake_time and index 9 publish_queue.
    for (std::size_t i = 0; i < limits_.size(); ++i)
        value(std::string("tovrel_limits_hit_total{limit=\"") + name_of(static_cast<LimitHit>(i)) + "\"}",
              limits_[i].load());
    metric("tovrel_unavailable_total", "counter",
           "Requests answered 503 and relay connections refused with 1013 (try again later), by cause.");
    for (std::size_t i = 0; i < unavailable_.size(); ++i)
        value(std::string("tovrel_unavailable_total{cause=\"") + name_of(static_cast<Unavailability>(i)) + "\"}",
              unavailable_[i].load());
    metric("tovrel_redis_failures_total", "counter", "Redis calls of a cluster node that failed, by kind.");
    // The two kinds are separate counters under one header, with their labels written out by hand;
    // their sum is the total of failures.
    value("tovrel_redis_failures_total{kind=\"error\"}", redis_errors_.load());
    value("tovrel_redis_failures_total{kind=\"timeout\"}", redis_timeouts_.load());
    metric("tovrel_publish_queue_bytes", "gauge", "A cluster node's messages waiting to be published to other nodes.");
    value("tovrel_publish_queue_bytes", g.publish_queue_bytes);
    metric("tovrel_publish_queue_limit_bytes", "gauge",
           "Bound on tovrel_publish_queue_bytes, taken out of tovrel_memory_budget_bytes (0: not a cluster node).");
    value("tovrel_publish_queue_limit_bytes", g.publish_queue_limit);
    metric("tovrel_store_calls_waiting", "gauge", "Calls to PostgreSQL or Redis waiting for a free store worker.");
    value("tovrel_store_calls_waiting", g.store_calls_waiting);
    metric("tovrel_store_calls_running", "gauge", "Calls to PostgreSQL or Redis a store worker is making.");
    value("tovrel_store_calls_running", g.store_calls_running);
    return out;
}

}  // namespace tovrel
