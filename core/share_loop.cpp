#include "core/share_loop.hpp"

#include <thread>

namespace tovrel {

namespace {

// Waits for the previous send; false when sharing ended meanwhile.
bool previous_written(std::future<void>& previous, const ShareLoopSteps& steps) {
    if (!previous.valid()) return true;
    while (previous.wait_for(steps.check_every) != std::future_status::ready)
        if (!steps.sharing()) return false;
    try {
        previous.get();
    } catch (...) {
        // A lost connection is the relay loop's business; the next picture goes to the new one.
    }
    return true;
}

}  // namespace

void run_share_loop(ShareCapture& capture, const ShareLoopSteps& steps) {
    std::future<void> previous;
    while (steps.sharing()) {
        if (!previous_written(previous, steps) || !steps.sharing()) return;
        const auto jpeg = capture.next_jpeg();
        const auto key = steps.key();
        if (!key) return;
        previous = steps.send(seal_message(*key, *jpeg));
        std::this_thread::sleep_for(steps.period);
    }
}

}  // namespace tovrel
