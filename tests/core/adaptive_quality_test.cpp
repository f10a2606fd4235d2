// The share loop's choices: quality and width against link conditions, what an unchanged
// screen sends, and the frame schedule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adaptive_quality.hpp"
#include "core/share_pacing.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Clock = AdaptiveQuality::Clock;
using Send = AdaptiveQuality::Send;

// Bytes of a busy 1920×1080 screen's picture at each step of the ladder (measured sizes,
// rounded): the link model turns them into the time a frame takes to be written.
constexpr std::array<double, 6> frame_bytes{66e3, 55e3, 46e3, 38e3, 26e3, 17e3};

// Frames written one after another at a single link speed. A case lists several to change the
// speed midway, and the same AdaptiveQuality carries its step and its patience across the change.
struct Stretch {
    double mbit_per_s;
    int frames;
};

// final_step indexes both frame_bytes and AdaptiveQuality::ladder: 0 is full quality, 5 the
// smallest picture.
struct LinkCase {
    const char* name;
    std::vector<Stretch> link;
    std::size_t final_step;
};

class LinkConditions : public ::testing::TestWithParam<LinkCase> {};

// A closed loop: the step chosen after one frame sets the size of the next, so a lower step
// shortens the write time fed back. The run has to end at rest on the expected step, not swing
// around it.
TEST_P(LinkConditions, SettleOnTheStepTheLinkCarries) {
    const LinkCase& c = GetParam();
    AdaptiveQuality q({});
    for (const Stretch& s : c.link)
        for (int i = 0; i < s.frames; ++i) {
            // Bytes to bits, over bits per second. At step 0 and 9 Mbit/s this is 66000 * 8 / 9e6,
            // about 59 ms.
            const double seconds = frame_bytes[q.step()] * 8 / (s.mbit_per_s * 1e6);
            q.written(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        }
    EXPECT_EQ(q.step(), c.final_step);
    // The step and the level are read separately, so this checks that they name the same rung.
    EXPECT_EQ(q.level(), AdaptiveQuality::ladder[c.final_step]);
}

// At 4 Mbit/s steps 0 to 3 take 132, 110, 92 and 76 ms, all too slow, while step 4 takes 52 ms and
// holds. SlowerThenFaster reaches step 4 from below: at step 5 a frame takes 34 ms, quick enough
// to climb. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkConditions,
    ::testing::Values(LinkCase{"Fast", {{50, 300}}, 0},
                      LinkCase{"JustEnoughForFull", {{9, 300}}, 0},
                      LinkCase{"FourMbit", {{4, 300}}, 4},
                      LinkCase{"TwoMbitBottom", {{2, 300}}, 5},
                      LinkCase{"OneMbitNoFurther", {{1, 300}}, 5},
                      LinkCase{"RecoversToFull", {{2, 100}, {50, 300}}, 0},
                      LinkCase{"DropsAfterAGoodStart", {{50, 100}, {4, 100}}, 4},
                      LinkCase{"SlowerThenFaster", {{2, 100}, {4, 600}}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// One object runs through the whole test, so each feed builds on the step and the count of quick
// frames left by those before it.
TEST(AdaptiveQuality, StepsOneAtATimeAndWaitsLongerAfterAFailedProbe) {
    AdaptiveQuality q({});
    auto feed = [&](Clock::duration took, int n) {
        for (int i = 0; i < n; ++i) q.written(took);
    };
    feed(100ms, 2);
    EXPECT_EQ(q.step(), 2u) << "one step per slow frame";
    feed(50ms, 50);
    EXPECT_EQ(q.step(), 2u) << "between two thirds of a period and a period holds";
    // Fourteen and then one, to pin the exact frame that moves the step. The 50 frames before must
    // not have counted as quick, or the step would rise early.
    feed(10ms, 14);
    EXPECT_EQ(q.step(), 2u);
    feed(10ms, 1);
    EXPECT_EQ(q.step(), 1u) << "up after 15 quick frames";
    feed(100ms, 1);
    EXPECT_EQ(q.step(), 2u) << "the probe failed at once";
    feed(10ms, 29);
    EXPECT_EQ(q.step(), 2u) << "twice the wait after a failed probe";
    feed(10ms, 1);
    EXPECT_EQ(q.step(), 1u);
    feed(10ms, 15);  // the probe held: patience back to the start
    EXPECT_EQ(q.step(), 0u);
}

// With adaptation on, writes this slow would take it down a step each until the bottom.
TEST(AdaptiveQuality, FixedQualityIgnoresTheLink) {
    AdaptiveQuality q({.adapt = false});
    for (int i = 0; i < 20; ++i) q.written(1s);
    EXPECT_EQ(q.level(), (FrameLevel{60, 1280}));
}

// What goes out for a sequence of (ms since start, screen changed) at a given step.
struct SendCase {
    const char* name;
    int slow_frames;  // written late before the sequence: the step it runs at
    // calls, sent and quality run in parallel, one entry per call, with the times in ascending
    // order.
    std::vector<std::pair<int, bool>> calls;
    std::vector<Send> sent;
    std::vector<int> quality;  // of each call's frame (0 for nothing)
};

class Unchanged : public ::testing::TestWithParam<SendCase> {};

TEST_P(Unchanged, SendsOnceSettledThenOnlyNowAndThen) {
    const SendCase& c = GetParam();
    AdaptiveQuality q({});
    // Each write of a second costs one step, so 3 here means step 3, where the cases expect
    // quality 30.
    for (int i = 0; i < c.slow_frames; ++i) q.written(1s);
    const auto t0 = Clock::now();
    std::vector<Send> sent;
    std::vector<int> quality;
    for (const auto& [ms, changed] : c.calls) {
        // The time is passed in, so the cases cover seconds of schedule without sleeping.
        const auto n = q.next(changed, t0 + std::chrono::milliseconds(ms));
        sent.push_back(n.what);
        quality.push_back(n.what == Send::nothing ? 0 : n.level.quality);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(quality, c.quality);
}

// The times sit on either side of each limit. Settling comes 300 ms after the last change: with a
// change at 67, nothing at 366 and the full-quality frame at 367. A repeat comes 1000 ms after the
// last frame sent: nothing at 1366, again at 1367. A change at 280 restarts the wait, so 500 stays
// silent and 580 settles.
INSTANTIATE_TEST_SUITE_P(
    Screens, Unchanged,
    ::testing::Values(
        SendCase{"FirstPictureAlwaysGoes", 0, {{0, false}}, {Send::fresh}, {60}},
        SendCase{"FullQualityNeedsNoSettledFrame",
                 0,
                 {{0, true}, {67, false}, {400, false}, {999, false}, {1000, false}, {1500, false}, {2000, false}},
                 {Send::fresh, Send::nothing, Send::nothing, Send::nothing, Send::again, Send::nothing, Send::again},
                 {60, 0, 0, 0, 60, 0, 60}},
        SendCase{"ReducedQualitySettlesOnceAtFull",
                 3,
                 {{0, true}, {67, true}, {133, false}, {366, false}, {367, false}, {433, false}, {1366, false},
                  {1367, false}},
                 {Send::fresh, Send::fresh, Send::nothing, Send::nothing, Send::settled, Send::nothing, Send::nothing,
                  Send::again},
                 {30, 30, 0, 0, 60, 0, 0, 60}},
        SendCase{"AChangeBeforeSettlingStartsAgain",
                 3,
                 {{0, true}, {250, false}, {280, true}, {500, false}, {580, false}},
                 {Send::fresh, Send::nothing, Send::fresh, Send::nothing, Send::settled},
                 {30, 0, 30, 0, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call moves the schedule on, so the order matters. Deadlines follow the previous deadline,
// not the time of the call: 50, 100, 150. At 260 the next would be 200, already 60 ms past, so the
// schedule restarts there and continues with 310.
TEST(FrameSchedule, KeepsDeadlinesAndRestartsRatherThanBurst) {
    const auto period = 50ms;
    FrameSchedule s(period);
    const auto t0 = Clock::now();
    EXPECT_EQ(s.next(t0), t0);
    EXPECT_EQ(s.next(t0 + 10ms), t0 + 50ms) << "work during the period comes out of it";
    EXPECT_EQ(s.next(t0 + 70ms), t0 + 100ms) << "a late frame does not move the schedule";
    EXPECT_EQ(s.next(t0 + 140ms), t0 + 150ms);
    EXPECT_EQ(s.next(t0 + 260ms), t0 + 260ms) << "more than a period behind: start from now";
    EXPECT_EQ(s.next(t0 + 270ms), t0 + 310ms);
}

}  // namespace
}  // namespace tovrel
