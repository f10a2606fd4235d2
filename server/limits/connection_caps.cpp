/*
 * Counts open connections overall and per group under one mutex. take() raises both counts
 * together and returns a slot, whose destructor passes the same group to give_back().
 */
#include "server/limits/connection_caps.hpp"

namespace tovrel {

ConnectionSlot::~ConnectionSlot() { caps_.give_back(group_); }

std::unique_ptr<ConnectionSlot> ConnectionCaps::take(const std::string& group, Verdict& verdict) {
    {
        std::lock_guard lock(mutex_);
        if (rule_.total && total_ >= rule_.total) {
            verdict = Verdict::total_full;
            return nullptr;
        }
        // This may insert a zero entry, but zero never reaches a nonzero limit, so a refusal
        // leaves none behind.
        std::size_t& n = per_group_[group];
        if (rule_.per_address && n >= rule_.per_address) {
            verdict = Verdict::address_full;
            return nullptr;
        }
        ++n;
        ++total_;
    }
    verdict = Verdict::taken;
    return std::make_unique<ConnectionSlot>(*this, group);
}

void ConnectionCaps::give_back(const std::string& group) {
    std::lock_guard lock(mutex_);
    --total_;
    // Dropping a group at zero keeps the map to groups with open connections.
    if (auto it = per_group_.find(group); it != per_group_.end() && --it->second == 0) per_group_.erase(it);
}

std::size_t ConnectionCaps::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t ConnectionCaps::from(const std::string& group) const {
    std::lock_guard lock(mutex_);
    auto it = per_group_.find(group);
    return it == per_group_.end() ? 0 : it->second;
}

}  // namespace tovrel
