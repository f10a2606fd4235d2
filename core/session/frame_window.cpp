#include "core/session/frame_window.hpp"

#include <algorithm>

namespace tovrel {

void FrameWindow::restart() {
    std::lock_guard lock(mu_);
    flying_.clear();
    reported_until_ = next_seq_;
    acking_ = false;
    fastest_ = Clock::duration::max();
}

void FrameWindow::sent(std::uint64_t number, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (flying_.size() == most_tracked) flying_.pop_front();
    flying_.push_back({number, next_seq_++, at});
}

void FrameWindow::acked(std::uint64_t number, Clock::time_point at) {
    {
        std::lock_guard lock(mu_);
        const auto it = std::find_if(flying_.begin(), flying_.end(),
                                     [&](const Frame& f) { return f.number == number; });
        if (it == flying_.end()) return;
        acking_ = true;
        latest_ = std::max(at - it->sent, Clock::duration::zero());
        fastest_ = std::min(fastest_, latest_);
        flying_.erase(flying_.begin(), it + 1);
    }
    cv_.notify_all();
}

FrameWindow::Path FrameWindow::path(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!acking_) return Path::unknown;
    forget_lost(now);
    if (!room()) {
        if (flying_.front().seq >= reported_until_) {
            reported_until_ = next_seq_;
            return Path::queued;
        }
        return Path::busy;
    }
    if (flying_.empty() && latest_ * 3 < rules_.period) return Path::idle;
    const std::size_t delay_keeps = allowed_locked() - rules_.window;
    return flying_.size() > delay_keeps && now - flying_.front().sent >= rules_.period ? Path::busy : Path::clear;
}

bool FrameWindow::wait_room(Clock::duration most) {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + most;
    for (;;) {
        forget_lost(Clock::now());
        if (!acking_ || room()) return true;
        const auto lost_at = flying_.front().sent + rules_.patience;
        if (cv_.wait_until(lock, std::min(until, lost_at)) == std::cv_status::timeout && Clock::now() >= until) {
            forget_lost(Clock::now());
            return !acking_ || room();
        }
    }
}

bool FrameWindow::acknowledging() const {
    std::lock_guard lock(mu_);
    return acking_;
}

std::size_t FrameWindow::in_flight() const {
    std::lock_guard lock(mu_);
    return flying_.size();
}

std::size_t FrameWindow::allowed() const {
    std::lock_guard lock(mu_);
    return allowed_locked();
}

void FrameWindow::forget_lost(Clock::time_point now) {
    while (!flying_.empty() && now - flying_.front().sent >= rules_.patience) flying_.pop_front();
}

bool FrameWindow::room() const { return flying_.size() < allowed_locked(); }

std::size_t FrameWindow::allowed_locked() const {
    if (fastest_ == Clock::duration::max()) return rules_.window;
    // A path slower than the patience is treated as lost anyway; this keeps the sum small.
    const auto delay = std::min(fastest_, rules_.patience);
    return rules_.window + static_cast<std::size_t>(delay / rules_.period);
}

}  // namespace tovrel
