#pragma once
// Time as the server's rules see it. Tickets, rate limits, back-off and
// request time-outs read it through this interface so tests can move it.
#include <atomic>
#include <chrono>

namespace tovrel {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Stands still until advanced; safe to read and advance from any thread.
class ManualClock final : public Clock {
public:
    ManualClock() : ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
    time_point now() const override { return time_point(duration(ticks_.load())); }
    void advance(duration d) { ticks_ += d.count(); }

private:
    std::atomic<duration::rep> ticks_;
};

}  // namespace tovrel
