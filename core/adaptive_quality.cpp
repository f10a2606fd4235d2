#include "core/adaptive_quality.hpp"

#include <algorithm>

namespace tovrel {

namespace {
constexpr int most_patience = 3;  // the wait before a probe up grows to 8 × up_after at most
}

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

void AdaptiveQuality::written(Clock::duration took) {
    if (!rules_.adapt) return;
    if (frames_since_up_ >= 0 && ++frames_since_up_ >= rules_.up_after) {
        frames_since_up_ = -1;  // the step up held
        patience_ = 0;
    }
    if (took > rules_.period) {
        step_down();
    } else if (took * 3 < rules_.period * 2) {
        if (++quick_in_a_row_ >= rules_.up_after << patience_) step_up();
    } else {
        quick_in_a_row_ = 0;
    }
}

void AdaptiveQuality::step_down() {
    quick_in_a_row_ = 0;
    if (frames_since_up_ >= 0) {
        patience_ = std::min(patience_ + 1, most_patience);
        frames_since_up_ = -1;
    }
    if (step_ + 1 < ladder.size()) ++step_;
}

void AdaptiveQuality::step_up() {
    quick_in_a_row_ = 0;
    if (step_ == 0) return;
    --step_;
    frames_since_up_ = 0;
}

}  // namespace tovrel
