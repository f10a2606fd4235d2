/*
 * Keeps two kinds of limit in memory, both driven by the clock passed in. RateLimiter tops up a
 * key's bucket lazily when it is next used or swept, under its mutex. ConnectBackoff records
 * failures and the end of the current wait, which wait_left() only reads; a success drops the
 * record.
 */
#include "rate_limits.hpp"

#include <algorithm>

namespace tovrel {

RateLimiter::RateLimiter(const Clock& clock, RateLimit limit) : clock_(clock), limit_(limit) {}

double RateLimiter::refill(Bucket& b, Clock::time_point now) const {
    // Tokens are fractional: a burst of 5 over 60 s gives 1/12 token a second, so one attempt
    // returns every 12 s.
    const double per_second = limit_.burst / std::chrono::duration<double>(limit_.period).count();
    const double elapsed = std::chrono::duration<double>(now - b.updated).count();
    // Callers read the clock before taking the lock, so a later call can bring an earlier time; it
    // must not move updated back.
    if (elapsed > 0) {
        b.tokens = std::min<double>(limit_.burst, b.tokens + elapsed * per_second);
        b.updated = now;
    }
    return b.tokens;
}

bool RateLimiter::allow(std::string_view key) {
    if (limit_.burst == 0) return true;
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    // A new key starts with a full bucket, which is why sweep() may erase full ones without
    // changing any answer.
    auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{double(limit_.burst), now});
    if (!fresh) refill(it->second, now);
    if (it->second.tokens < 1) return false;
    it->second.tokens -= 1;
    return true;
}

void RateLimiter::sweep() {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    for (auto it = buckets_.begin(); it != buckets_.end();)
        it = refill(it->second, now) >= limit_.burst ? buckets_.erase(it) : std::next(it);
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

ConnectBackoff::ConnectBackoff(const Clock& clock, BackoffRule rule) : clock_(clock), rule_(rule) {}

std::optional<Clock::duration> ConnectBackoff::wait_left(const std::string& requester,
                                                         const std::string& target) const {
    auto it = pairs_.find({requester, target});
    if (it == pairs_.end()) return std::nullopt;
    const auto now = clock_.now();
    if (now < it->second.blocked_until) return it->second.blocked_until - now;
    return std::nullopt;
}

void ConnectBackoff::failed(const std::string& requester, const std::string& target) {
    const auto now = clock_.now();
    Record& r = pairs_[{requester, target}];
    ++r.failures;
    r.last = now;
    if (r.failures < rule_.free_failures) return;
    // 10 s after the fifth failure in a row, 20 s after the sixth, and so on.
    Clock::duration wait = rule_.first_wait;
    // Stopping at the longest wait also keeps the doubling from overflowing. With the defaults the
    // 13th failure gives 2560 s, and the 14th reaches 5120 s and is cut to 3600 s.
    for (unsigned i = rule_.free_failures; i < r.failures && wait < rule_.longest_wait; ++i) wait *= 2;
    r.blocked_until = now + std::min<Clock::duration>(wait, rule_.longest_wait);
}

void ConnectBackoff::succeeded(const std::string& requester, const std::string& target) {
    pairs_.erase({requester, target});
}

void ConnectBackoff::sweep() {
    // A pair quiet for twice the longest wait starts afresh; until then its count stands.
    const auto now = clock_.now();
    const Clock::duration keep = 2 * rule_.longest_wait;
    std::erase_if(pairs_, [&](const auto& kv) { return now >= kv.second.blocked_until && now - kv.second.last > keep; });
}

}  // namespace tovrel
