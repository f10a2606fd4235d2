// A build without Redis: a single server alone.
#include "server/cluster/cluster.hpp"

#include <stdexcept>

namespace tovrel::cluster {

NodeParts join_cluster(const std::string&, std::string, const Clock&, const RelayRules&, std::chrono::seconds,
                       std::chrono::milliseconds, LogSink, std::shared_ptr<Metrics>, std::size_t) {
    throw std::runtime_error("this build has no cluster mode (--cluster)");
}

bool cluster_built() { return false; }

}  // namespace tovrel::cluster
