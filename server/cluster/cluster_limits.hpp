#pragma once
// A per-address rate limit whose buckets all nodes share: the same token bucket as
// RateLimiter, run by the rule script in Redis.
#include "server/cluster/relay_script.hpp"
#include "server/limits/rate_limits.hpp"

#include <memory>
#include <string>

namespace tovrel::cluster {

class ClusterLimiter final : public AddressLimiter {
public:
    ClusterLimiter(std::shared_ptr<RelayScript> script, std::string name, RateLimit limit);

    RateVerdict check(std::string_view key) override;  // throws RedisError
    void sweep() override {}                           // Redis forgets full buckets itself

private:
    std::shared_ptr<RelayScript> script_;
    const std::string name_;
    const RateLimit limit_;
};

}  // namespace tovrel::cluster
