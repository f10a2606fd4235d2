#include "core/session/adaptive_quality.hpp"

#include <algorithm>

namespace tovrel {

AdaptiveQuality::Next AdaptiveQuality::next(bool changed, Clock::time_point now) {
    Next n;
    if (changed || !sent_any_) {
        n = {Send::fresh, level()};
        last_change_ = now;
        settled_sent_ = n.level == ladder[0];
    } else if (!settled_sent_ && now - last_change_ >= rules_.settle) {
        n = {Send::settled, ladder[0]};
        settled_sent_ = true;
    } else if (now - last_sent_ >= rules_.repeat) {
        n = {Send::again, last_level_};
    } else {
        return n;
    }
    sent_any_ = true;
    last_sent_ = now;
    last_level_ = n.level;
    return n;
}

void AdaptiveQuality::written(Clock::duration took, Clock::time_point now, Path path) {
    using Path = FrameWindow::Path;
    if (!rules_.adapt) return;
    if (raised_at_ && now - *raised_at_ >= rules_.proof) {
        raised_at_.reset();  // the step up stood: the next to it may come a little sooner
        patience_[step_] = std::max(patience_[step_] - 1, 0);
    }
    const bool quiet_path = path == Path::unknown || path == Path::idle || path == Path::clear;
    // Room to spare shows only in the viewer's receipts: a write's time says little once
    // the first buffers on the way have room for a whole frame.
    const bool roomy = took * 3 < rules_.period && path == Path::idle;
    if (took > rules_.period || path == Path::queued) {
        step_down();
    } else if (took * 3 < rules_.period * 2 && quiet_path) {
        if (!clear_since_) {
            clear_since_ = now;
            roomy_ = true;
        }
        roomy_ = roomy_ && roomy;
        const int patience = step_ > 0 ? patience_[step_ - 1] : 0;
        if (now - *clear_since_ >= rules_.clear_for * (roomy_ ? 1 : 1 << patience)) step_up(now);
    } else {
        clear_since_.reset();
    }
}

void AdaptiveQuality::step_down() {
    clear_since_.reset();
    if (raised_at_) {
        patience_[step_] = std::min(patience_[step_] + 1, rules_.most_patience);
        raised_at_.reset();
    }
    if (step_ + 1 < ladder.size()) ++step_;
}

void AdaptiveQuality::step_up(Clock::time_point now) {
    clear_since_.reset();
    if (step_ == 0) return;
    --step_;
    raised_at_ = now;
}

}  // namespace tovrel
