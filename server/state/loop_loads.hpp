#pragma once
// How busy each network loop has been lately, as a share of one core, and where new
// connections go by it. Work is packed: a new connection goes to the first loop with room, so
// that at light load few threads wake and each finds more to do per wake (a wake costs more
// than the little work a lightly loaded thread then finds, and an idle core is left to the
// kernel's network work).
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace tovrel {

class LoopLoads {
public:
    static constexpr double room_below = 0.7;  // a loop under this takes new connections

    explicit LoopLoads(std::size_t loops);

    double load(std::size_t loop) const { return loads_[loop].load(std::memory_order_relaxed); }

    // Each loop's share of one core since the last update (missing ones: 0). One caller at a time.
    void update(const std::vector<double>& shares);

    // The loop for a new connection: the first with room; when none has room, each in turn.
    std::size_t place();

private:
    std::size_t count_;
    std::unique_ptr<std::atomic<double>[]> loads_;
    std::atomic<std::size_t> next_{0};  // the turn when every loop is busy
};

}  // namespace tovrel
