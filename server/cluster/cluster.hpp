#pragma once
// What a node of a cluster shares through Redis, made from --cluster and --node-id.
#include "server/base/log.hpp"
#include "server/base/metrics.hpp"
#include "server/hub/hub.hpp"
#include "server/limits/rate_limits.hpp"
#include "server/service/ticket_book.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tovrel::cluster {

struct NodeParts {
    std::unique_ptr<Hub> hub;
    std::unique_ptr<Tickets> tickets;
    LimiterFactory limiters;
    // The node's queue for other nodes: what waits in it now, and its bound (0: no cluster).
    std::function<std::size_t()> publish_queue_bytes;
    std::size_t publish_queue_limit = 0;
};

// Connects to Redis (throws when it cannot) and starts the node's threads. A device's
// message for another node that would take more than `publish_queue_bytes` waiting ends its
// session; the rules' own deliveries (that end among them) may take twice that.
NodeParts join_cluster(const std::string& url, std::string node_id, const Clock& clock, const RelayRules& rules,
                       std::chrono::seconds ticket_lifetime, std::chrono::milliseconds sweep_interval, LogSink log,
                       std::shared_ptr<Metrics> metrics, std::size_t publish_queue_bytes);

}  // namespace tovrel::cluster
