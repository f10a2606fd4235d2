#include "server/state/loop_loads.hpp"

#include <stdexcept>

namespace tovrel {

LoopLoads::LoopLoads(std::size_t loops) : count_(loops), loads_(std::make_unique<std::atomic<double>[]>(loops)) {
    if (loops == 0) throw std::logic_error("a server needs an event loop for its connections");
    for (std::size_t i = 0; i < count_; ++i) loads_[i].store(0, std::memory_order_relaxed);
}

void LoopLoads::update(const std::vector<double>& shares) {
    for (std::size_t i = 0; i < count_; ++i)
        loads_[i].store(i < shares.size() ? shares[i] : 0.0, std::memory_order_relaxed);
}

std::size_t LoopLoads::place() {
    for (std::size_t i = 0; i < count_; ++i)
        if (load(i) < room_below) return i;
    return next_.fetch_add(1, std::memory_order_relaxed) % count_;
}

}  // namespace tovrel
