/*
 * Builds the parts of a cluster node that work through Redis: the hub, the tickets and a factory
 * for address limiters. They draw on one connection pool, and the limiters share one script object
 * besides.
 */
#include "server/cluster/cluster.hpp"

#include "server/base/secrets.hpp"
#include "server/cluster/cluster_hub.hpp"
#include "server/cluster/cluster_limits.hpp"
#include "server/cluster/cluster_tickets.hpp"

namespace tovrel::cluster {
namespace {

// Every Redis call of a node waits at most this long.
constexpr std::chrono::milliseconds call_timeout{1000};

}  // namespace

NodeParts join_cluster(const std::string& url, std::string node_id, const Clock& clock, const RelayRules& rules,
                       std::chrono::seconds ticket_lifetime, std::chrono::milliseconds sweep_interval, LogSink log,
                       std::shared_ptr<Metrics> metrics, std::size_t publish_queue_bytes) {
    auto pool = std::make_shared<RedisPool>(parse_redis_url(url), call_timeout, 16, metrics);
    if (node_id.empty()) node_id = random_hex(6);
    auto script = std::make_shared<RelayScript>(pool, rules);
    ClusterOptions options;
    options.node_id = std::move(node_id);
    options.sweep_interval = sweep_interval;
    options.publish_queue_bytes = publish_queue_bytes;
    NodeParts parts;
    auto hub = std::make_unique<ClusterHub>(pool, options, clock, rules, std::move(log), std::move(metrics));
    // The publisher is part of the hub, and moving the unique_ptr does not move the hub itself, so
    // this reference stays valid. publish_queue_bytes must not be called once the hub is gone.
    const NodePublisher& publisher = hub->publisher();
    parts.publish_queue_bytes = [&publisher] { return publisher.queued_bytes(); };
    parts.publish_queue_limit = publisher.hard_limit();
    parts.hub = std::move(hub);
    parts.tickets = std::make_unique<ClusterTickets>(pool, ticket_lifetime);
    // Holding script by value keeps it alive for as long as the factory exists.
    parts.limiters = [script](const char* name, RateLimit limit) -> std::unique_ptr<AddressLimiter> {
        return std::make_unique<ClusterLimiter>(script, name, limit);
    };
    return parts;
}

}  // namespace tovrel::cluster
