/*
 * Issuing stores the device ID in Redis under the new ticket's hash; redeeming hashes the ticket
 * it is given and takes that ID out again, so no ticket is kept in this process.
 */
#include "server/cluster/cluster_tickets.hpp"

#include "server/base/secrets.hpp"

namespace tovrel::cluster {
namespace {

// Longer than any ticket we issue; anything longer is not looked up.
constexpr std::size_t max_ticket_length = 128;

std::string ticket_key(std::string_view ticket) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string key = "tv:t:";
    // Two hex digits for each byte, high half first: 163 becomes "a3".
    for (unsigned char b : sha256(ticket)) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

}  // namespace

ClusterTickets::ClusterTickets(std::shared_ptr<RedisPool> pool, std::chrono::seconds lifetime)
    : pool_(std::move(pool)), lifetime_(lifetime) {}

std::string ClusterTickets::issue(const std::string& device_id) {
    const std::string seconds = std::to_string(lifetime_.count());
    for (;;) {
        std::string ticket = random_hex(32);
        // NX stores nothing when the key exists, so a repeated ticket cannot overwrite another
        // device's entry.
        Reply r = pool_->command({"SET", ticket_key(ticket), device_id, "EX", seconds, "NX"});
        if (r.error()) throw RedisError("Redis refused a ticket: " + std::string(r.text()));
        if (!r.nil()) return ticket;  // nil: the (astronomically unlikely) same ticket is out already
    }
}

std::optional<std::string> ClusterTickets::redeem(std::string_view ticket) {
    if (ticket.empty() || ticket.size() > max_ticket_length) return std::nullopt;
    // Reading and deleting are one command, so of two nodes given the same ticket only one gets
    // the ID.
    Reply r = pool_->command({"GETDEL", ticket_key(ticket)});
    if (r.error()) throw RedisError("Redis refused a ticket: " + std::string(r.text()));
    if (r.nil()) return std::nullopt;
    return std::string(r.text());
}

}  // namespace tovrel::cluster
