#include "core/session/video_size.hpp"

#include <algorithm>

namespace tovrel {

namespace {

int even_down(long long v) { return int(std::max(2LL, v - v % 2)); }

}  // namespace

PictureSize fit_picture(PictureSize monitor, std::optional<PictureSize> view) {
    if (!view || view->width <= 0 || view->height <= 0) return monitor;
    if (view->width >= monitor.width && view->height >= monitor.height) return monitor;
    // The side that binds decides: width * view.h <= height * view.w means the height binds.
    const long long mw = monitor.width, mh = monitor.height, vw = view->width, vh = view->height;
    if (mw * vh >= mh * vw) return {even_down(vw), even_down(mh * vw / mw)};
    return {even_down(mw * vh / mh), even_down(vh)};
}

void VideoScale::written(Clock::duration took, Clock::time_point now, int kbps, Path path) {
    const bool slow = took > rules_.period || path == Path::queued;
    if (slow) {
        clear_since_.reset();
        if (kbps > rules_.floor_kbps) {
            slow_since_.reset();  // the bit rate still has room to give
            return;
        }
        if (!slow_since_) slow_since_ = now;
        if (now - *slow_since_ < rules_.down_after || now - last_step_ < rules_.down_after) return;
        if (steps_ >= rules_.most_steps) return;
        // A step up that did not hold: that size waits longer before it is tried again.
        if (stepped_up_at_ && now - *stepped_up_at_ < rules_.up_after) {
            doublings_ = std::min(doublings_ + 1, rules_.most_doublings);
            failed_ = steps_;
        }
        stepped_up_at_.reset();
        ++steps_;
        last_step_ = now;
        slow_since_.reset();
        return;
    }
    slow_since_.reset();
    if (stepped_up_at_ && now - *stepped_up_at_ >= rules_.up_after) {
        stepped_up_at_.reset();  // the step up held
        if (failed_ && steps_ <= *failed_) {
            doublings_ = std::max(0, doublings_ - 1);
            if (doublings_ == 0) failed_.reset();
        }
    }
    if (steps_ == 0 || kbps < rules_.floor_kbps * rules_.room_factor) {
        clear_since_.reset();
        return;
    }
    if (!clear_since_) clear_since_ = now;
    const bool tried_before = failed_ && steps_ - 1 <= *failed_;
    if (now - *clear_since_ < rules_.up_after * (tried_before ? 1 << doublings_ : 1)) return;
    --steps_;
    last_step_ = now;
    stepped_up_at_ = now;
    clear_since_.reset();
}

PictureSize VideoScale::scaled(PictureSize fit) {
    int w = fit.width, h = fit.height, taken = 0;
    for (; taken < steps_; ++taken) {
        const int nw = even_down(static_cast<long long>(w) * 3 / 4);
        if (nw < rules_.min_width) break;
        w = nw;
        h = even_down(static_cast<long long>(fit.height) * w / fit.width);
    }
    steps_ = taken;
    return {w, h};
}

}  // namespace tovrel
