#pragma once
// How busy each network loop has been lately, as a share of one core, and where work goes by
// it. Work is packed: a new connection goes to the first loop with room, so that at light load
// few threads wake and each finds more to do per wake (a wake costs more than the little work
// a lightly loaded thread then finds, and an idle core is left to the kernel's network work).
// A loop that runs full hands its pairs, one per update, to the least busy loop.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace tovrel {

class LoopLoads {
public:
    static constexpr double room_below = 0.7;    // a loop under this takes new connections
    static constexpr double full_above = 0.9;    // a loop over this hands pairs away
    static constexpr double relief_below = 0.5;  // to a loop under this

    explicit LoopLoads(std::size_t loops);

    double load(std::size_t loop) const { return loads_[loop].load(std::memory_order_relaxed); }

    // Each loop's share of one core since the last update (missing ones: 0). One caller at a time.
    void update(const std::vector<double>& shares);

    // The loop for a new connection: the first with room; when none has room, each in turn.
    std::size_t place();

    // Where a pair of `loop` goes when that loop runs full and another has room. Once per
    // update for each loop, so that the next update sees what the first move did. Any thread.
    std::optional<std::size_t> relief_for(std::size_t loop);

private:
    std::size_t count_;
    std::unique_ptr<std::atomic<double>[]> loads_;
    std::unique_ptr<std::atomic<bool>[]> relieved_;  // since the last update
    std::atomic<std::size_t> next_{0};               // the turn when every loop is busy
};

}  // namespace tovrel
