#pragma once
// What the share loop sends next and how: the JPEG quality and width follow the link.
// A fresh frame that took longer than a frame period to be written, or a path to the
// viewer that queues (the viewer's receipts, frame_window.hpp), means frames queue: the
// quality steps down (60 → 30), then the width (1280 → 800). A link clear for a while
// (every frame written within two thirds of a period, none waiting on the path) steps it
// up again. A step up that fails within the proof time makes the next wait before that
// same step twice as long, and only a step up to it that held that long shortens it
// again, so a link at the edge of a step settles below it instead of swinging between the
// two, while the steps above keep their own (short) waits. A path with room to spare
// (the viewer's receipts say every frame got through within a third of a period) steps
// up without that longer wait: a link that recovered is not held back by the failures
// at its old edge.
// An unchanged screen sends one full-quality frame once the change has settled, then
// only repeats its picture now and then.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/session/frame_window.hpp"

namespace tovrel {

struct FrameLevel {
    int quality = 60;
    int width = 1280;
    bool operator==(const FrameLevel&) const = default;
};

class AdaptiveQuality {
public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        Clock::duration period = std::chrono::nanoseconds(66'666'667);
        bool adapt = true;                                        // off: always the full level
        Clock::duration settle = std::chrono::milliseconds(300);  // unchanged this long → full quality once
        Clock::duration repeat = std::chrono::seconds(1);         // an unchanged picture goes again this often
        Clock::duration clear_for = std::chrono::seconds(2);      // clear this long before a step up
        Clock::duration proof = std::chrono::seconds(10);         // a step up that held this long stood
        int most_patience = 4;  // failed step ups double the wait, up to 16 × clear_for
    };

    using Path = FrameWindow::Path;

    static constexpr std::array<FrameLevel, 6> ladder{
        {{60, 1280}, {50, 1280}, {40, 1280}, {30, 1280}, {30, 1024}, {30, 800}}};

    enum class Send {
        nothing,  // the viewer already has this picture
        fresh,    // the screen changed: at the current level
        settled,  // unchanged for a while: the same picture at full level, once
        again,    // unchanged: the picture last sent, once more
    };
    struct Next {
        Send what = Send::nothing;
        FrameLevel level;
    };

    explicit AdaptiveQuality(Rules rules) : rules_(rules) {}

    // What to send at `now`; `changed` tells whether the picture changed since the last call.
    Next next(bool changed, Clock::time_point now);

    // A fresh frame took `took` from its submission until it had been written; `now` is
    // when that was learnt, `path` what the viewer's receipts said meanwhile.
    void written(Clock::duration took, Clock::time_point now, Path path = Path::unknown);

    FrameLevel level() const { return ladder[step_]; }
    std::size_t step() const { return step_; }

private:
    void step_down();
    void step_up(Clock::time_point now);

    Rules rules_;
    std::size_t step_ = 0;
    std::optional<Clock::time_point> clear_since_;  // the link has been clear since
    bool roomy_ = false;                            // with room to spare all that time
    std::optional<Clock::time_point> raised_at_;    // a step up not yet proven
    // For each step: failed step ups to it, less those that stood; each doubles the wait.
    std::array<int, ladder.size()> patience_{};
    bool sent_any_ = false;
    bool settled_sent_ = true;
    FrameLevel last_level_;
    Clock::time_point last_change_{}, last_sent_{};
};

}  // namespace tovrel
