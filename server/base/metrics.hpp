#pragma once
// Counters an operator watches for the threats the limits answer: what was refused and
// why, which limits were hit, and how much was forwarded. Written from any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tovrel {

// Something a client asked for and did not get.
enum class Refusal : std::size_t {
    connections_total,        // the server holds its most connections
    connections_per_address,  // its address (IPv6: its /64) holds its most
    register_rate,
    login_rate,
    ticket_rate,
    connect_rate,     // session requests from one address
    connect_backoff,  // one requester and target after refusals
    pin_guard,        // the target after wrong PINs from anyone
    bad_ticket,
    count_
};

// A bound that closed a connection (or, for publish_queue, ended a session).
enum class LimitHit : std::size_t {
    tls_handshake_time,
    first_request_time,
    unauthenticated_requests,
    unauthenticated_time,
    hello_time,
    hello_size,
    message_size,
    queue_size,     // one device too far behind
    memory_budget,  // all queues and buffers together
    publish_queue,  // a cluster node's queue for other nodes: a session across nodes ends
    count_
};

// Why a client was told "unavailable, try again later" (HTTP 503, or close code 1013 on the relay).
enum class Unavailability : std::size_t {
    registry,   // the device database does not answer
    cluster,    // Redis does not answer
    pool_full,  // every store worker busy and their queue full
    count_
};

// Values read at the moment of a scrape.
struct Gauges {
    std::size_t devices_online = 0;
    std::size_t sessions = 0;
    std::size_t connections = 0;
    std::size_t buffered_bytes = 0;  // queued and read buffers, as the memory budget counts them
    std::size_t budget_bytes = 0;
    std::size_t publish_queue_bytes = 0;  // a cluster node's messages waiting for other nodes
    std::size_t publish_queue_limit = 0;
    std::size_t store_calls_waiting = 0;  // for a store worker
    std::size_t store_calls_running = 0;  // at a store worker
};

class Metrics {
public:
    void refused(Refusal r) { refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
    void hit(LimitHit l) { limits_[static_cast<std::size_t>(l)].fetch_add(1, std::memory_order_relaxed); }
    void forwarded(std::size_t bytes) {
        forwarded_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        forwarded_messages_.fetch_add(1, std::memory_order_relaxed);
    }

    void unavailable(Unavailability u) {
        unavailable_[static_cast<std::size_t>(u)].fetch_add(1, std::memory_order_relaxed);
    }
    void redis_failed(bool timed_out) {
        (timed_out ? redis_timeouts_ : redis_errors_).fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t count(Unavailability u) const { return unavailable_[static_cast<std::size_t>(u)].load(); }
    std::uint64_t count(Refusal r) const { return refusals_[static_cast<std::size_t>(r)].load(); }
    std::uint64_t count(LimitHit l) const { return limits_[static_cast<std::size_t>(l)].load(); }
    std::uint64_t forwarded_bytes() const { return forwarded_bytes_.load(); }

    // The Prometheus text exposition format.
    std::string prometheus(const Gauges& g) const;

private:
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::count_)> refusals_{};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(LimitHit::count_)> limits_{};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Unavailability::count_)> unavailable_{};
    std::atomic<std::uint64_t> redis_errors_{0};
    std::atomic<std::uint64_t> redis_timeouts_{0};
    std::atomic<std::uint64_t> forwarded_bytes_{0};
    std::atomic<std::uint64_t> forwarded_messages_{0};
};

const char* name_of(Refusal r);
const char* name_of(LimitHit l);
const char* name_of(Unavailability u);

}  // namespace tovrel
