#include "core/session/video_rate.hpp"

#include <algorithm>

namespace tovrel {

void VideoRate::sent(std::size_t bytes, Clock::time_point now) {
    recent_.emplace_back(now, bytes);
    while (!recent_.empty() && now - recent_.front().first > rules_.clear_for) recent_.pop_front();
    if (recent_.size() > 1024) recent_.pop_front();
}

double VideoRate::used_kbps(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().first > rules_.clear_for) recent_.pop_front();
    std::size_t bytes = 0;
    for (const auto& r : recent_) bytes += r.second;
    const double seconds = std::chrono::duration<double>(rules_.clear_for).count();
    return double(bytes) * 8 / 1000 / seconds;
}

void VideoRate::written(Clock::duration took, Clock::time_point now, Path path) {
    const bool slow = took > rules_.period || path == Path::queued;
    if (slow) {
        clear_since_.reset();
        if (last_cut_ && now - *last_cut_ < rules_.cut_every) return;
        last_cut_ = now;
        // A raise that did not hold: wait longer before trying that rate again.
        if (raised_at_ && now - *raised_at_ < rules_.hold) doublings_ = std::min(doublings_ + 1, rules_.most_doublings);
        raised_at_.reset();
        ceiling_ = kbps_;
        hold_until_ = now + rules_.hold * (1 << doublings_);
        kbps_ = std::max(rules_.min_kbps, kbps_ * 7 / 10);
        return;
    }
    const bool clear = took * 3 <= rules_.period * 2 && path != Path::busy;
    if (!clear) {
        clear_since_.reset();
        return;
    }
    if (raised_at_ && now - *raised_at_ >= rules_.hold) {
        raised_at_.reset();  // the raise held: the link takes it
        doublings_ = std::max(0, doublings_ - 1);
    }
    if (!clear_since_) clear_since_ = now;
    if (now - *clear_since_ < rules_.clear_for) return;
    clear_since_ = now;
    if (used_kbps(now) < 0.6 * kbps_) return;
    int next = std::min(rules_.max_kbps, kbps_ * 12 / 10);
    if (ceiling_ && now < hold_until_) next = std::min(next, *ceiling_ * 9 / 10);
    if (next <= kbps_) return;
    kbps_ = next;
    raised_at_ = now;
}

}  // namespace tovrel
