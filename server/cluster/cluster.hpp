#pragma once
// What a node of a cluster shares through Redis, made from --cluster and --node-id.
#include "hub.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "rate_limits.hpp"
#include "ticket_book.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tovrel::cluster {

struct NodeParts {
    std::unique_ptr<Hub> hub;
    std::unique_ptr<Tickets> tickets;
    LimiterFactory limiters;
};

// Connects to Redis (throws when it cannot) and starts the node's threads.
NodeParts join_cluster(const std::string& url, std::string node_id, const Clock& clock, const RelayRules& rules,
                       std::chrono::seconds ticket_lifetime, std::chrono::milliseconds sweep_interval, LogSink log,
                       std::shared_ptr<Metrics> metrics);

}  // namespace tovrel::cluster
