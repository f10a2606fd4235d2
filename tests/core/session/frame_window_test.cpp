// The sharing end's count of frames on their way to the viewer: what receipts clear, what
// hostile receipts cannot do, when the path counts as queueing, and the bound on a wait.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.hpp"
#include "core/session/frame_window.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Clock = FrameWindow::Clock;
using Path = FrameWindow::Path;

constexpr auto period = 66ms;

FrameWindow window() { return FrameWindow({.period = period, .window = 2, .patience = 1s}); }

// Frames 1..n sent a period apart from t0.
void send(FrameWindow& w, std::uint64_t n, Clock::time_point t0) {
    for (std::uint64_t i = 1; i <= n; ++i) w.sent(i, t0 + period * static_cast<int>(i - 1));
}

TEST(FrameWindow, APeerThatNeverAcknowledgesLeavesTheLoopAsItWas) {
    FrameWindow w = window();
    const auto t0 = Clock::now();
    send(w, 10, t0);
    EXPECT_FALSE(w.acknowledging());
    EXPECT_EQ(w.path(t0 + 1s), Path::unknown);
    EXPECT_TRUE(w.wait_room(0ms));
}

// Receipts from a hostile or confused peer: (frames sent, acks in order, frames left).
TEST(FrameWindow, ReceiptsClearTheFrameAndThoseBeforeItAndNothingElse) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> acks;
        std::size_t left;
        bool acknowledging;
    } cases[] = {
        {"the newest clears all", {5}, 0, true},
        {"one in the middle clears it and the older ones", {3}, 2, true},
        {"a number never sent", {99}, 5, false},
        {"zero", {0}, 5, false},
        {"the same twice", {2, 2}, 3, true},
        {"an older one after a newer", {4, 2}, 1, true},
        {"out of order, then the newest", {3, 1, 5}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameWindow w = window();
        const auto t0 = Clock::now();
        send(w, 5, t0);
        for (const auto n : c.acks) w.acked(n, t0 + 400ms);
        EXPECT_EQ(w.in_flight(), c.left);
        EXPECT_EQ(w.acknowledging(), c.acknowledging);
    }
}

TEST(FrameWindow, AFloodOfReceiptsAndFramesKeepsTheCountBounded) {
    FrameWindow w = window();
    const auto t0 = Clock::now();
    send(w, 1000, t0);
    EXPECT_LE(w.in_flight(), 32u) << "only the newest frames are tracked";
    for (std::uint64_t n = 1; n <= 960; ++n) w.acked(n, t0 + 1ms);  // all forgotten already
    EXPECT_EQ(w.in_flight(), 32u);
    EXPECT_FALSE(w.acknowledging());
    for (std::uint64_t n = 2000; n < 200'000; ++n) w.acked(n, t0 + 1ms);
    EXPECT_EQ(w.in_flight(), 32u);
    w.acked(1000, t0 + period * 1000);
    EXPECT_EQ(w.in_flight(), 0u);
}

TEST(FrameWindow, AFullWindowIsReportedOncePerFillAndHoldsTheLoop) {
    FrameWindow w = window();
    const auto t0 = Clock::now();
    w.sent(1, t0);
    w.acked(1, t0 + 10ms);  // the peer acknowledges; its path is quick
    EXPECT_EQ(w.allowed(), 2u);
    EXPECT_EQ(w.path(t0 + period), Path::idle) << "all through, the last within a third of a period";

    w.sent(2, t0 + period);
    EXPECT_EQ(w.path(t0 + period * 2), Path::busy) << "a frame a period old is still on its way";
    w.sent(3, t0 + period * 2);
    EXPECT_EQ(w.path(t0 + period * 3), Path::queued);
    EXPECT_FALSE(w.wait_room(0ms));
    EXPECT_EQ(w.path(t0 + period * 3), Path::busy) << "reported once for the frames in flight";
    w.acked(2, t0 + period * 3);
    w.sent(4, t0 + period * 3);
    EXPECT_EQ(w.path(t0 + period * 4), Path::busy) << "frame 3 was in flight at the report";
    w.acked(3, t0 + period * 4);
    w.sent(5, t0 + period * 4);
    EXPECT_EQ(w.path(t0 + period * 5), Path::queued) << "a new fill after the old frames arrived";
    w.acked(5, t0 + period * 5);
    EXPECT_EQ(w.path(t0 + period * 5), Path::clear) << "all through, the last in a period: no room to spare";
    EXPECT_TRUE(w.wait_room(0ms));
}

TEST(FrameWindow, ThePathsOwnDelayWidensTheWindow) {
    const struct {
        const char* name;
        Clock::duration fastest_receipt;
        std::size_t allowed;
    } cases[] = {
        {"loopback", 2ms, 2},
        {"one period", period, 3},
        {"a long way", 150ms, 4},
        {"counted up to the patience", 3s, 2 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameWindow w = window();
        const auto t0 = Clock::now();
        w.sent(1, t0);
        w.acked(1, t0 + c.fastest_receipt);
        EXPECT_EQ(w.allowed(), c.allowed);
    }
}

TEST(FrameWindow, ALostReceiptHoldsTheLoopNoLongerThanThePatience) {
    FrameWindow w({.period = period, .window = 2, .patience = 300ms});
    const auto t0 = Clock::now();
    w.sent(1, t0);
    w.acked(1, t0);
    w.sent(2, t0);
    w.sent(3, t0);  // receipts for these never come
    EXPECT_FALSE(w.wait_room(0ms));
    const auto waited = Clock::now();
    EXPECT_TRUE(w.wait_room(5s)) << "frames unacknowledged for the patience count as lost";
    EXPECT_LT(Clock::now() - waited, 2s);
    EXPECT_EQ(w.in_flight(), 0u);
}

TEST(FrameWindow, AReceiptWakesTheWaitingLoop) {
    FrameWindow w({.period = period, .window = 2, .patience = 10s});
    const auto t0 = Clock::now();
    w.sent(1, t0);
    w.acked(1, t0);
    w.sent(2, t0);
    w.sent(3, t0);
    auto waiting = std::async(std::launch::async, [&] { return w.wait_room(8s); });
    std::this_thread::sleep_for(50ms);
    w.acked(2, Clock::now());
    EXPECT_TRUE(test::get_within(std::move(waiting), 5000ms, "the loop to see room after a receipt"));
}

TEST(FrameWindow, ARestartForgetsThePreviousShare) {
    FrameWindow w = window();
    const auto t0 = Clock::now();
    send(w, 3, t0);
    w.acked(1, t0 + 150ms);
    w.restart();
    EXPECT_FALSE(w.acknowledging());
    EXPECT_EQ(w.in_flight(), 0u);
    EXPECT_EQ(w.allowed(), 2u);
    w.acked(3, t0 + 200ms);
    EXPECT_FALSE(w.acknowledging()) << "a receipt for a frame of the last share changes nothing";
}

}  // namespace
}  // namespace tovrel
