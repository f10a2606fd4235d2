#pragma once
// The viewer's received video frames, waiting in order for the front end's decoder. A
// video stream cannot skip frames the way JPEG frames can, so they queue, within bounds:
// at most max_frames frames and max_bytes bytes. A frame that cannot follow the one
// before (a malformed header, a frame number that jumps, a full queue, a decoder's
// refusal) drops the queue and everything up to the next key frame, and asks the sharing
// end for one, at most once per ask_every while none comes. A key-frame flood only ever
// replaces the queue, so it costs one frame's memory at a time.
// Thread-safe: frames come in on the network thread, the front end takes them on its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/wire/video_frame.hpp"

namespace tovrel {

class VideoInbox {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    struct Rules {
        std::size_t max_frames = 30;
        std::size_t max_bytes = 32u << 20;
        Clock::duration ask_every = std::chrono::milliseconds(500);
    };

    explicit VideoInbox(Rules rules) : rules_(rules) {}
    VideoInbox() : VideoInbox(Rules{}) {}

    // One frame's plaintext; true when the sharing end should be asked for a key frame now.
    bool put(Bytes plaintext, Clock::time_point now);
    // The oldest waiting frame (its header parses).
    std::optional<Bytes> take();
    // The decoder refused a frame: nothing more until a key frame. True as put().
    bool refused(Clock::time_point now);
    // A new viewer window: it needs a key frame to start from. True as put().
    bool restart(Clock::time_point now);
    // The session ended: nothing waits, the next stream starts afresh.
    void clear();

    std::size_t waiting() const;
    bool waiting_for_key() const;

private:
    bool lose(Clock::time_point now);
    bool ask(Clock::time_point now);

    const Rules rules_;
    mutable std::mutex mu_;
    std::deque<Bytes> frames_;
    std::size_t bytes_ = 0;
    bool need_key_ = true;
    std::optional<std::uint32_t> last_number_;
    std::optional<Clock::time_point> asked_at_;
};

}  // namespace tovrel
