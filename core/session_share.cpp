// Session: the controlled end's share loop, on a worker thread started by answer().
// Capture, encode, seal and submit, with back-pressure: a new picture is taken only once
// the previous one has been written to the relay, so a slow link never queues frames.
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "core/screen_jpeg.hpp"
#include "core/session.hpp"
#include "core/stdout_lines.hpp"

namespace tovrel {

namespace {

// How often the session is checked while the previous frame is still being written.
constexpr std::chrono::milliseconds check_every{20};

}  // namespace

bool Session::sharing() const { return fields_.keyed_as(role::controlled) && link_.running(); }

// Waits for the previous frame's send; false when sharing ended meanwhile.
bool Session::previous_frame_written(std::future<void>& previous) const {
    if (!previous.valid()) return true;
    while (previous.wait_for(check_every) != std::future_status::ready)
        if (!sharing()) return false;
    try {
        previous.get();
    } catch (...) {
        // A lost connection is the relay loop's business; the next picture goes to the new one.
    }
    return true;
}

// Shares until the session ends, this end stops being controlled, or the loop is stopped;
// the first failure ends it with one "share err:" line and the session goes on.
void Session::share_screen() {
    try {
        if (options_.input_before_sharing) input_.renew();
        ShareCapture capture = options_.open_capture ? ShareCapture(options_.open_capture()) : ShareCapture();
        std::future<void> previous;
        while (sharing()) {
            if (!previous_frame_written(previous) || !sharing()) return;
            const auto jpeg = capture.next_jpeg();
            const auto key = fields_.key();  // read again: a session that ended sends nothing more
            if (!key) return;
            previous = link_.send_binary_future(seal_message(*key, *jpeg));
            std::this_thread::sleep_for(options_.share_period);
        }
    } catch (const std::exception& e) {
        print_line(std::string("share err: ") + e.what());
    }
}

}  // namespace tovrel
