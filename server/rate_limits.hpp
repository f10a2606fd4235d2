#pragma once
// Limits on how often one party may try something: a token bucket per key
// (per address), and a doubling back-off per requester and target pair.
#include "clock.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tovrel {

// `burst` attempts at once, refilled evenly over `period`; burst 0 means unlimited.
struct RateLimit {
    unsigned burst = 0;
    std::chrono::seconds period{60};
};

// Safe to use from several threads.
class RateLimiter {
public:
    RateLimiter(const Clock& clock, RateLimit limit);

    // Takes one attempt for `key`; false when none is left.
    bool allow(std::string_view key);
    // Forgets keys whose bucket has filled up again.
    void sweep();
    std::size_t size() const;

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    double refill(Bucket& b, Clock::time_point now) const;

    const Clock& clock_;
    const RateLimit limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

struct BackoffRule {
    unsigned free_failures = 5;               // failures in a row before any wait
    std::chrono::seconds first_wait{10};      // after the free ones; doubles with each further failure
    std::chrono::seconds longest_wait{3600};  // doubling stops here
};

// Counts failed session requests in a row per (requester, target). Not
// locked: the relay hub calls it under its own lock.
class ConnectBackoff {
public:
    ConnectBackoff(const Clock& clock, BackoffRule rule);

    // Time left before `requester` may ask `target` again; nothing when it may now.
    std::optional<Clock::duration> wait_left(const std::string& requester, const std::string& target) const;
    void failed(const std::string& requester, const std::string& target);
    void succeeded(const std::string& requester, const std::string& target);
    // Forgets pairs whose wait is long over.
    void sweep();
    std::size_t size() const { return pairs_.size(); }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const {
            return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
        }
    };
    struct Record {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
        Clock::time_point last{};
    };

    const Clock& clock_;
    const BackoffRule rule_;
    std::unordered_map<std::pair<std::string, std::string>, Record, PairHash> pairs_;
};

}  // namespace tovrel
