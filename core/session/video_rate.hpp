#pragma once
// The video stream's target bit rate, following the link as the JPEG levels do
// (adaptive_quality.hpp): a frame that took longer than a period to be written, or a path
// to the viewer that queues (frame_window.hpp), cuts the rate by 30 %, at most once per
// cut_every (the frames already sent still carry the old rate). A link clear for
// clear_for raises it by 20 %, but only while the stream really used most of the rate (a
// still screen proves nothing about the link), and not above the rate that last failed
// until hold has passed; a raise that fails within hold doubles the next hold (up to
// 16 times), so a link at its edge settles below it instead of swinging.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "core/session/frame_window.hpp"

namespace tovrel {

class VideoRate {
public:
    using Clock = std::chrono::steady_clock;
    using Path = FrameWindow::Path;

    struct Rules {
        Clock::duration period = std::chrono::nanoseconds(33'333'333);
        int start_kbps = 2500;
        int min_kbps = 150;
        int max_kbps = 12000;
        Clock::duration cut_every = std::chrono::milliseconds(500);
        Clock::duration clear_for = std::chrono::seconds(2);
        Clock::duration hold = std::chrono::seconds(10);
        int most_doublings = 4;
    };

    explicit VideoRate(Rules rules) : rules_(rules), kbps_(rules.start_kbps) {}

    // A frame of `bytes` went out at `now`.
    void sent(std::size_t bytes, Clock::time_point now);
    // A frame took `took` from submission until written; `path` as the receipts say.
    void written(Clock::duration took, Clock::time_point now, Path path = Path::unknown);

    int kbps() const { return kbps_; }

private:
    double used_kbps(Clock::time_point now);

    const Rules rules_;
    int kbps_;
    std::optional<Clock::time_point> clear_since_, last_cut_, raised_at_;
    std::optional<int> ceiling_;
    Clock::time_point hold_until_{};
    int doublings_ = 0;
    std::deque<std::pair<Clock::time_point, std::size_t>> recent_;  // frames of the last clear_for
};

}  // namespace tovrel
