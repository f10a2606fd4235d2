#pragma once
// The sharing end's count of screen frames on their way to the viewer: sent and not yet
// acknowledged. A viewer's receipts (sealed "ack") tell when the path beyond this end's
// own socket queues (a slow viewer downlink, the relay holding frames): then the share
// loop lowers the level and holds its next capture until the window has room.
//
// Receipts are hostile input: a number never sent, one already passed, or a flood of
// them change nothing, and the count is bounded. An ack for a frame also clears every
// frame sent before it: frames arrive in order, so those are through (or lost) as well.
// A frame unacknowledged for `patience` is taken as lost, so a lost ack holds the loop
// back at most that long. A peer that never acknowledges leaves the loop as it was.
// Thread-safe: acks come in on the network thread, the share loop asks on its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tovrel {

class FrameWindow {
public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        Clock::duration period = std::chrono::nanoseconds(66'666'667);
        // Frames in flight allowed beyond those the path's own delay keeps in flight. The
        // relay forwards every frame, so on a slow downlink each one here is a frame's time
        // of lag for the viewer: two keep a 2 Mbit/s viewer's picture under a second old.
        std::size_t window = 2;
        Clock::duration patience = std::chrono::seconds(1);
    };

    // How the path looks at a frame's deadline.
    enum class Path {
        unknown,  // the peer does not acknowledge
        idle,     // every frame has arrived, the last within a third of a period
        clear,    // no frame sent a period ago or more is still on its way
        busy,     // a frame sent a period ago or more is still on its way
        queued,   // the window is full: frames queue between here and the viewer
    };

    explicit FrameWindow(Rules rules) : rules_(rules) {}

    // A new share loop: nothing in flight, the peer not yet known to acknowledge.
    void restart();
    void sent(std::uint64_t number, Clock::time_point at);
    // A receipt from the peer; one for a frame not in flight is ignored.
    void acked(std::uint64_t number, Clock::time_point at);

    // The path at `now`. `queued` is reported once per fill: not again until the frames
    // in flight at that report have arrived or been given up, since lowering the level
    // takes effect only with the frames sent after it.
    Path path(Clock::time_point now);
    // Waits up to `most` for room in the window; true when there is room.
    bool wait_room(Clock::duration most);

    bool acknowledging() const;
    std::size_t in_flight() const;
    // Frames the window allows at once now (the window plus the path's own delay).
    std::size_t allowed() const;

private:
    struct Frame {
        std::uint64_t number;
        std::uint64_t seq;
        Clock::time_point sent;
    };
    static constexpr std::size_t most_tracked = 32;

    void forget_lost(Clock::time_point now);
    bool room() const;
    std::size_t allowed_locked() const;

    const Rules rules_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Frame> flying_;  // oldest first, at most most_tracked
    std::uint64_t next_seq_ = 0;
    std::uint64_t reported_until_ = 0;  // `queued` waits until every frame before this is gone
    bool acking_ = false;
    Clock::duration fastest_{Clock::duration::max()};  // the quickest receipt: the path's own delay
    Clock::duration latest_{};                         // how long the last frame acknowledged took
};

}  // namespace tovrel
