#pragma once
// What the share loop sends next and how: the JPEG quality and width follow the link.
// A fresh frame that took longer than a frame period to be written means frames queue:
// the quality steps down (60 → 30), then the width (1280 → 800). Frames written within
// two thirds of a period for a while step it up again; a probe up that fails at once makes
// the next wait longer, so a link at the edge of a step does not swing every second.
// An unchanged screen sends one full-quality frame once the change has settled, then
// only repeats its picture now and then.
#include <array>
#include <chrono>
#include <cstddef>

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
        bool adapt = true;                            // off: always the full level
        Clock::duration settle = std::chrono::milliseconds(300);  // unchanged this long → full quality once
        Clock::duration repeat = std::chrono::seconds(1);         // an unchanged picture goes again this often
        int up_after = 15;                            // quick frames in a row before a step up
    };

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

    // A fresh frame took `took` from its submission until it had been written.
    void written(Clock::duration took);

    FrameLevel level() const { return ladder[step_]; }
    std::size_t step() const { return step_; }

private:
    void step_down();
    void step_up();

    Rules rules_;
    std::size_t step_ = 0;
    int quick_in_a_row_ = 0;
    int frames_since_up_ = -1;  // counts after a step up until it proved itself; -1 otherwise
    int patience_ = 0;          // failed probes up: each doubles the wait before the next
    bool sent_any_ = false;
    bool settled_sent_ = true;
    FrameLevel last_level_;
    Clock::time_point last_change_{}, last_sent_{};
};

}  // namespace tovrel
