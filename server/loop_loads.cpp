/*
 * Keeps the latest load of each loop and picks loops by fixed thresholds. One caller feeds
 * update(), while place() and relief_for() read the same relaxed atomics without a lock, so a
 * choice may mix old and new loads.
 */
#include "loop_loads.hpp"

#include <stdexcept>

namespace tovrel {

LoopLoads::LoopLoads(std::size_t loops)
    : count_(loops),
      loads_(std::make_unique<std::atomic<double>[]>(loops)),
      relieved_(std::make_unique<std::atomic<bool>[]>(loops)) {
    if (loops == 0) throw std::logic_error("a server needs an event loop for its connections");
    for (std::size_t i = 0; i < count_; ++i) {
        loads_[i].store(0, std::memory_order_relaxed);
        relieved_[i].store(false, std::memory_order_relaxed);
    }
}

void LoopLoads::update(const std::vector<double>& shares) {
    for (std::size_t i = 0; i < count_; ++i) {
        loads_[i].store(i < shares.size() ? shares[i] : 0.0, std::memory_order_relaxed);
        relieved_[i].store(false, std::memory_order_relaxed);
    }
}

std::size_t LoopLoads::place() {
    for (std::size_t i = 0; i < count_; ++i)
        if (load(i) < room_below) return i;
    return next_.fetch_add(1, std::memory_order_relaxed) % count_;
}

std::optional<std::size_t> LoopLoads::relief_for(std::size_t loop) {
    if (loop >= count_ || load(loop) <= full_above) return std::nullopt;
    std::size_t least = loop;
    for (std::size_t i = 0; i < count_; ++i)
        if (load(i) < load(least)) least = i;
    if (least == loop || load(least) >= relief_below) return std::nullopt;
    // Claimed last, so a call that found no loop to move to leaves the mark free. Of several
    // callers at once only the first reads false and gets the loop; update() clears the mark.
    if (relieved_[loop].exchange(true, std::memory_order_relaxed)) return std::nullopt;
    return least;
}

}  // namespace tovrel
