#pragma once
// The relay's rules as one Lua script in Redis, run with EVALSHA (loaded again when
// Redis forgot it, as after a restart).
#include "server/cluster/redis_client.hpp"
#include "server/hub/relay_hub.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::cluster {

class RelayScript {
public:
    RelayScript(std::shared_ptr<RedisPool> pool, const RelayRules& rules);

    // One rule: op, now (ms), node, then the op's own arguments. Throws RedisError.
    Reply run(const std::vector<std::string_view>& args);
    RedisPool& pool() { return *pool_; }

private:
    std::string sha();
    std::shared_ptr<RedisPool> pool_;
    const std::string source_;
    std::mutex mutex_;
    std::string sha_;
};

}  // namespace tovrel::cluster
