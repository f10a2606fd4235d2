#pragma once
// When the share loop takes its next picture: on a fixed schedule of deadlines, so the
// time a frame takes (capture, encoding, the wait for the link) comes out of its period
// instead of adding to it. A loop that fell more than a period behind starts afresh from
// now rather than catching up with a burst of frames.
#include <chrono>

namespace tovrel {

class FrameSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameSchedule(Clock::duration period) : period_(period) {}

    // The deadline of the next frame, the first one being `now`.
    Clock::time_point next(Clock::time_point now) {
        if (!started_ || now - next_ > period_) {
            started_ = true;
            next_ = now;
        }
        const Clock::time_point due = next_;
        next_ += period_;
        return due;
    }

private:
    Clock::duration period_;
    Clock::time_point next_{};
    bool started_ = false;
};

}  // namespace tovrel
