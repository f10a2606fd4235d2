/*
 * Holds three limits that read time from the given clock: a token bucket per key, a growing wait
 * per requester and target, and a growing wait per target after wrong PINs. RateLimiter locks its
 * own map, while ConnectBackoff and PinGuard take no lock, so their caller must serialise calls,
 * as RelayHub does under its mutex. Both get their waits from backoff_wait(), and sweep() drops
 * records that no longer matter.
 */
#include "server/limits/rate_limits.hpp"

#include <algorithm>
#include <utility>

namespace tovrel {

RateLimiter::RateLimiter(const Clock& clock, RateLimit limit) : clock_(clock), limit_(limit) {}

// Adds tokens for the time since the last refill, capped at burst: 30 per 60 s is 0.5 a second, so
// 4 s adds 2. Unchanged or backward time adds nothing and leaves updated alone, so no interval is
// credited twice. The caller holds mutex_.
double RateLimiter::refill(Bucket& b, Clock::time_point now) const {
    const double per_second = limit_.burst / std::chrono::duration<double>(limit_.period).count();
    const double elapsed = std::chrono::duration<double>(now - b.updated).count();
    if (elapsed > 0) {
        b.tokens = std::min<double>(limit_.burst, b.tokens + elapsed * per_second);
        b.updated = now;
    }
    return b.tokens;
}

RateVerdict RateLimiter::check(std::string_view key) {
    if (limit_.burst == 0) return RateVerdict::allowed;
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{double(limit_.burst), now});
    Bucket& b = it->second;
    if (!fresh) refill(b, now);
    // exchange returns the old flag, so only the first refusal of a run reports refused_first; the
    // next allowed call resets it.
    if (b.tokens < 1) return std::exchange(b.refused, true) ? RateVerdict::refused_again : RateVerdict::refused_first;
    b.tokens -= 1;
    b.refused = false;
    return RateVerdict::allowed;
}

void RateLimiter::sweep() {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    // A full bucket behaves like a fresh one, so erasing it changes no later verdict.
    for (auto it = buckets_.begin(); it != buckets_.end();)
        it = refill(it->second, now) >= limit_.burst ? buckets_.erase(it) : std::next(it);
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

Clock::duration backoff_wait(const BackoffRule& rule, unsigned failures) {
    if (failures < rule.free_failures) return Clock::duration::zero();
    // first_wait after the last free failure, twice that after the next, and so on.
    Clock::duration wait = rule.first_wait;
    // With 3 free failures, a first wait of 5 s and a longest of 60 s, the third failure gives 5
    // s, the fourth 10 s and the seventh 60 s, capped from 80. Stopping at the cap also keeps a
    // long run of failures from overflowing the duration.
    for (unsigned i = rule.free_failures; i < failures && wait < rule.longest_wait; ++i) wait *= 2;
    return std::min<Clock::duration>(wait, rule.longest_wait);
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
    r.blocked_until = now + backoff_wait(rule_, r.failures);
}

void ConnectBackoff::succeeded(const std::string& requester, const std::string& target) {
    pairs_.erase({requester, target});
}

void ConnectBackoff::sweep() {
    // A pair quiet for twice the longest wait starts afresh; until then its count stands.
    const auto now = clock_.now();
    const Clock::duration keep = 2 * rule_.longest_wait;
    std::erase_if(pairs_,
                  [&](const auto& kv) { return now >= kv.second.blocked_until && now - kv.second.last > keep; });
}

PinGuard::PinGuard(const Clock& clock, PinGuardRule rule) : clock_(clock), rule_(rule) {}

std::optional<Clock::duration> PinGuard::wait_left(const std::string& target) const {
    auto it = targets_.find(target);
    if (it == targets_.end()) return std::nullopt;
    const auto now = clock_.now();
    if (now < it->second.blocked_until) return it->second.blocked_until - now;
    return std::nullopt;
}

// Failures add up per target whoever guessed, so changing requester does not restart the count. A
// wait is returned only when this failure sets a block.
std::optional<Clock::duration> PinGuard::wrong_pin(const std::string& target) {
    const auto now = clock_.now();
    Record& r = targets_[target];
    ++r.failures;
    r.last = now;
    if (r.failures < rule_.backoff.free_failures) return std::nullopt;
    const Clock::duration wait = backoff_wait(rule_.backoff, r.failures);
    r.blocked_until = now + wait;
    return wait;
}

void PinGuard::clear(const std::string& target) { targets_.erase(target); }

void PinGuard::sweep() {
    const auto now = clock_.now();
    std::erase_if(targets_, [&](const auto& kv) {
        return now >= kv.second.blocked_until && now - kv.second.last >= rule_.forget_after;
    });
}

}  // namespace tovrel
