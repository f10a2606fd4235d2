#pragma once
// Where a node finds Redis: redis://[[user]:password@]host[:port][/db].
#include <cstdint>
#include <string>

namespace tovrel::cluster {

struct RedisEndpoint {
    std::string host;
    std::uint16_t port = 6379;
    std::string user;      // empty: the default user
    std::string password;  // empty: no AUTH
    unsigned db = 0;

    // The URL without the password, for the log.
    std::string shown() const;
};

// Throws std::invalid_argument for anything else.
RedisEndpoint parse_redis_url(const std::string& url);

}  // namespace tovrel::cluster
