#pragma once
// Relay tickets in Redis, so a ticket from one node opens the relay on any other: single
// use (GETDEL) and gone after their lifetime (EX). Stored under their SHA-256, so neither
// Redis's keys nor its logs hold a ticket that would still work.
#include "server/cluster/redis_client.hpp"
#include "server/service/ticket_book.hpp"

#include <chrono>
#include <memory>

namespace tovrel::cluster {

class ClusterTickets final : public Tickets {
public:
    ClusterTickets(std::shared_ptr<RedisPool> pool, std::chrono::seconds lifetime);

    std::string issue(const std::string& device_id) override;             // throws RedisError
    std::optional<std::string> redeem(std::string_view ticket) override;  // throws RedisError
    void sweep() override {}                                              // Redis forgets them itself

private:
    std::shared_ptr<RedisPool> pool_;
    const std::chrono::seconds lifetime_;
};

}  // namespace tovrel::cluster
