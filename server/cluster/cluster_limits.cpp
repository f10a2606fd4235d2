/*
 * Answers a rate check by running one script in Redis, with the wall-clock time and the limit's
 * numbers as text, and maps the integer it returns to a verdict.
 */
#include "server/cluster/cluster_limits.hpp"

namespace tovrel::cluster {

ClusterLimiter::ClusterLimiter(std::shared_ptr<RelayScript> script, std::string name, RateLimit limit)
    : script_(std::move(script)), name_(std::move(name)), limit_(limit) {}

RateVerdict ClusterLimiter::check(std::string_view key) {
    // A burst of 0 means no limit: Redis is not asked at all.
    if (limit_.burst == 0) return RateVerdict::allowed;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string period = std::to_string(std::chrono::milliseconds(limit_.period).count());
    Reply r = script_->run(
        {"limit", std::to_string(now.count()), "", name_, key, std::to_string(limit_.burst), period});
    switch (r.integer()) {
        case 0: return RateVerdict::allowed;
        case 1: return RateVerdict::refused_first;
        default: return RateVerdict::refused_again;
    }
}

}  // namespace tovrel::cluster
