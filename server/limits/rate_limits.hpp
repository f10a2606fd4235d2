#pragma once
// Limits on how often one party may try something: a token bucket per key
// (per address), and a doubling back-off per requester and target pair.
#include "server/base/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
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

enum class RateVerdict {
    allowed,
    refused_first,  // the first refusal since the key was last allowed
    refused_again,
};

// A limit per key (a client address): in memory, or shared by the nodes of a cluster.
class AddressLimiter {
public:
    virtual ~AddressLimiter() = default;
    // Takes one attempt for `key`; false when none is left.
    bool allow(std::string_view key) { return check(key) == RateVerdict::allowed; }
    virtual RateVerdict check(std::string_view key) = 0;
    // Forgets keys whose bucket has filled up again.
    virtual void sweep() = 0;
};

// Safe to use from several threads.
class RateLimiter final : public AddressLimiter {
public:
    RateLimiter(const Clock& clock, RateLimit limit);

    RateVerdict check(std::string_view key) override;
    void sweep() override;
    std::size_t size() const;

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
        bool refused = false;  // since the last allowed attempt
    };
    double refill(Bucket& b, Clock::time_point now) const;

    const Clock& clock_;
    const RateLimit limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// Makes the limiter named `name` ("register", "login", "ticket").
using LimiterFactory = std::function<std::unique_ptr<AddressLimiter>(const char* name, RateLimit limit)>;

struct BackoffRule {
    unsigned free_failures = 5;               // failures in a row before any wait
    std::chrono::seconds first_wait{10};      // after the free ones; doubles with each further failure
    std::chrono::seconds longest_wait{3600};  // doubling stops here
};

// The wait after `failures` failures in a row: none before the free ones are used up, then
// first_wait, doubling with each further failure up to longest_wait.
Clock::duration backoff_wait(const BackoffRule& rule, unsigned failures);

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

// Wrong-PIN refusals per target device, whoever asked and from wherever: after the free
// ones every request to the target is refused for a doubling wait. Not locked: the relay
// hub calls it under its own lock.
//
// With the default rule (5 free, then 10 s doubling up to 4 h) a guesser who asks the
// moment each wait ends gets guesses 1-5 at 0 s, guess n (6 <= n <= 16) at
// 10 s * (2^(n-5) - 1), the 16th at 20470 s (5 h 41 min), and then one every 4 h:
// the 17th at 34870 s, the 18th at 49270 s, the 19th at 63670 s (17 h 41 min). So at most
// 18 guesses in the first 17 h of a fresh guard. The count starts again only after 24 h
// without a wrong PIN: longer than 17 h, so no 17 h window holds guesses of two counts, and
// no window holds more than the first 17 h of one: fewer than 24 in any 17 h, however many
// requester IDs and addresses the guesses come from.
struct PinGuardRule {
    BackoffRule backoff{5, std::chrono::seconds(10), std::chrono::seconds(4 * 3600)};
    std::chrono::seconds forget_after{24 * 3600};  // quiet this long: the count starts again
};

class PinGuard {
public:
    PinGuard(const Clock& clock, PinGuardRule rule);

    // Time left before anyone may ask `target` again; nothing when they may now.
    std::optional<Clock::duration> wait_left(const std::string& target) const;
    // Another wrong PIN for `target`; the wait now begun, if any.
    std::optional<Clock::duration> wrong_pin(const std::string& target);
    // The owner accepted a session or drew a new PIN: earlier guesses count no more.
    void clear(const std::string& target);
    // Forgets targets quiet for forget_after.
    void sweep();
    std::size_t size() const { return targets_.size(); }

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
        Clock::time_point last{};
    };
    const Clock& clock_;
    const PinGuardRule rule_;
    std::unordered_map<std::string, Record> targets_;
};

}  // namespace tovrel
