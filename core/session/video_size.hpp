#pragma once
// The size the video stream is encoded at: the monitor's, scaled down to fit the area the
// viewer shows (aspect kept, even sides, never up), and further, step by step, when the
// link cannot carry even the lowest bit rate (VideoScale).
#include <chrono>
#include <optional>

#include "core/session/frame_window.hpp"

namespace tovrel {

struct PictureSize {
    int width = 0, height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The largest size that fits both `monitor` and `view` (when the viewer said one), aspect
// kept, sides rounded down to even, at least 2x2; the monitor's own size, as it is, when
// it fits.
PictureSize fit_picture(PictureSize monitor, std::optional<PictureSize> view);

// Steps the picture down by 3/4 while the bit rate sits at its floor and frames still take
// longer than their period to be written (down_after of that, and at most one step per
// down_after: the frames already sent are of the old size); never below min_width wide.
// Steps back up one step after up_after without a slow frame and with the rate well off
// its floor (room_factor times it); a step up that fails within up_after doubles the wait
// before that size is tried again (up to 16 times), so a link at the edge stays a step
// down instead of swinging.
class VideoScale {
public:
    using Clock = std::chrono::steady_clock;
    using Path = FrameWindow::Path;

    struct Rules {
        Clock::duration period = std::chrono::nanoseconds(33'333'333);
        int floor_kbps = 150;  // VideoRate's lowest rate
        int min_width = 640;
        Clock::duration down_after = std::chrono::seconds(1);
        Clock::duration up_after = std::chrono::seconds(10);
        int room_factor = 3;
        int most_doublings = 4;
        int most_steps = 8;
    };

    explicit VideoScale(Rules rules) : rules_(rules) {}

    // A frame took `took` from submission until written, `kbps` being the rate then.
    void written(Clock::duration took, Clock::time_point now, int kbps, Path path = Path::unknown);

    // `fit` (fit_picture's size) scaled by the steps taken, not below min_width unless `fit`
    // already is; the steps that do not apply to this size are dropped.
    PictureSize scaled(PictureSize fit);

    int steps() const { return steps_; }

private:
    const Rules rules_;
    int steps_ = 0;
    std::optional<Clock::time_point> slow_since_, clear_since_, stepped_up_at_;
    Clock::time_point last_step_{};
    int doublings_ = 0;
    std::optional<int> failed_;  // the fewest steps whose step up did not hold
};

}  // namespace tovrel
