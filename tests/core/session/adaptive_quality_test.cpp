// The share loop's choices: quality and width against link conditions, what an unchanged
// screen sends, and the frame schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/session/adaptive_quality.hpp"
#include "core/share/share_pacing.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Clock = AdaptiveQuality::Clock;
using Send = AdaptiveQuality::Send;

// Bytes of a busy 1920×1080 screen's picture at each step of the ladder (measured sizes,
// rounded): the link model turns them into the time a frame takes to be written.
constexpr std::array<double, 6> frame_bytes{66e3, 55e3, 46e3, 38e3, 26e3, 17e3};

struct Stretch {
    double mbit_per_s;
    int frames;
};

struct LinkCase {
    const char* name;
    std::vector<Stretch> link;
    std::size_t final_step;
};

class LinkConditions : public ::testing::TestWithParam<LinkCase> {};

constexpr Clock::duration period = std::chrono::nanoseconds(66'666'667);

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Frames one after another on a link model: each is written in its size over the rate, and
// the next is due a period after the last or once that one is out.
struct LinkModel {
    AdaptiveQuality q{{}};
    Clock::time_point now = Clock::now();
    void frame(double bytes, double mbit_per_s) {
        const auto took = seconds(bytes * 8 / (mbit_per_s * 1e6));
        now += std::max(period, took);
        q.written(took, now);
    }
};

TEST_P(LinkConditions, SettleOnTheStepTheLinkCarries) {
    const LinkCase& c = GetParam();
    LinkModel m;
    auto& q = m.q;
    for (const Stretch& s : c.link)
        for (int i = 0; i < s.frames; ++i) m.frame(frame_bytes[q.step()], s.mbit_per_s);
    EXPECT_EQ(q.step(), c.final_step);
    EXPECT_EQ(q.level(), AdaptiveQuality::ladder[c.final_step]);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkConditions,
    ::testing::Values(LinkCase{"Fast", {{50, 300}}, 0}, LinkCase{"JustEnoughForFull", {{9, 300}}, 0},
                      LinkCase{"FourMbit", {{4, 300}}, 4}, LinkCase{"TwoMbitBottom", {{2, 300}}, 5},
                      LinkCase{"OneMbitNoFurther", {{1, 300}}, 5}, LinkCase{"RecoversToFull", {{2, 100}, {50, 300}}, 0},
                      LinkCase{"DropsAfterAGoodStart", {{50, 100}, {4, 100}}, 4},
                      LinkCase{"SlowerThenFaster", {{2, 100}, {4, 600}}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames one a period apart, each written in `took_ms` with the path as given; the
// step is checked after each phase.
struct Phase {
    int took_ms;
    AdaptiveQuality::Path path;
    int frames;
    std::size_t step_after;
};

struct SteppingCase {
    const char* name;
    std::vector<Phase> phases;
};

class Stepping : public ::testing::TestWithParam<SteppingCase> {};

TEST_P(Stepping, StepsAsTheLinkSays) {
    AdaptiveQuality q({});
    auto now = Clock::now();
    int phase = 0;
    for (const Phase& p : GetParam().phases) {
        for (int i = 0; i < p.frames; ++i) {
            now += period;
            q.written(std::chrono::milliseconds(p.took_ms), now, p.path);
        }
        EXPECT_EQ(q.step(), p.step_after) << "after phase " << phase;
        ++phase;
    }
}

// At 15 frames a second: clear for 2 s is the 31st quick frame, 4 s the 61st, 8 s the 121st;
// a step up stands after 10 s (150 frames).
constexpr auto unknown = AdaptiveQuality::Path::unknown;
constexpr auto idle = AdaptiveQuality::Path::idle;
constexpr auto clear = AdaptiveQuality::Path::clear;
constexpr auto busy = AdaptiveQuality::Path::busy;
constexpr auto queued = AdaptiveQuality::Path::queued;

INSTANTIATE_TEST_SUITE_P(
    Rules, Stepping,
    ::testing::Values(
        SteppingCase{"OneStepDownPerSlowFrame", {{100, clear, 2, 2}, {100, clear, 10, 5}}},
        SteppingCase{"BetweenTwoThirdsAndAPeriodHolds", {{100, clear, 2, 2}, {50, clear, 100, 2}}},
        SteppingCase{"UpOnceClearForTwoSeconds", {{100, clear, 2, 2}, {10, clear, 30, 2}, {10, clear, 1, 1}}},
        SteppingCase{
            "AHeldBackFrameRestartsTheClearTime",
            {{100, clear, 1, 1}, {10, clear, 20, 1}, {50, clear, 1, 1}, {10, clear, 30, 1}, {10, clear, 1, 0}}},
        SteppingCase{"AQueuedPathStepsDownLikeASlowWrite", {{10, queued, 1, 1}, {10, queued, 1, 2}}},
        SteppingCase{"ABusyPathHoldsTheLevel", {{100, clear, 2, 2}, {10, busy, 100, 2}}},
        SteppingCase{
            "AFailedStepUpDoublesTheWait",
            {{100, clear, 1, 1}, {10, clear, 31, 0}, {100, clear, 1, 1}, {10, clear, 60, 1}, {10, clear, 1, 0}}},
        SteppingCase{
            "AStepDownAfterTheProofIsNoFailedStepUp",
            {{100, clear, 1, 1}, {10, clear, 31, 0}, {10, clear, 150, 0}, {100, clear, 1, 1}, {10, clear, 31, 0}}},
        SteppingCase{"AStepUpThatStoodShortensTheWaitAgain",
                     {{100, clear, 1, 1},
                      {10, clear, 31, 0},
                      {100, clear, 1, 1},  // failed: 4 s
                      {10, clear, 61, 0},
                      {100, clear, 1, 1},  // failed: 8 s
                      {10, clear, 120, 1},
                      {10, clear, 1, 0},
                      {10, clear, 150, 0},  // stood: 4 s again
                      {100, clear, 1, 1},
                      {10, clear, 60, 1},
                      {10, clear, 1, 0}}},
        SteppingCase{"AFailedStepUpLengthensOnlyTheWaitForThatStep",
                     {{100, clear, 3, 3},
                      {10, clear, 31, 2},
                      {100, clear, 1, 3},
                      {10, clear, 60, 3},
                      {10, clear, 1, 2},
                      {10, clear, 31, 1}}},
        // Room to spare: written within a third of a period and the receipts say the path
        // is idle. A quick write alone is not enough (a buffer on the way took the frame).
        SteppingCase{"AnIdlePathStepsUpWithoutTheLongerWait",
                     {{100, clear, 1, 1}, {10, clear, 31, 0}, {100, clear, 1, 1}, {10, idle, 31, 0}}},
        SteppingCase{
            "QuickWritesWithoutReceiptsWaitTheLongerWait",
            {{100, clear, 1, 1}, {10, clear, 31, 0}, {100, clear, 1, 1}, {10, unknown, 60, 1}, {10, unknown, 1, 0}}},
        SteppingCase{"RoomOnlyPartOfTheTimeIsNoRoomToSpare",
                     {{100, clear, 1, 1},
                      {10, clear, 31, 0},
                      {100, clear, 1, 1},
                      {10, idle, 15, 1},
                      {30, idle, 16, 1},
                      {10, idle, 29, 1},
                      {10, idle, 1, 0}}},
        SteppingCase{"TheWaitStopsGrowingAtSixteenTimes",
                     {{100, clear, 1, 1},
                      {10, clear, 31, 0},
                      {100, clear, 1, 1},
                      {10, clear, 61, 0},
                      {100, clear, 1, 1},
                      {10, clear, 121, 0},
                      {100, clear, 1, 1},
                      {10, clear, 241, 0},
                      {100, clear, 1, 1},
                      {10, clear, 481, 0},
                      {100, clear, 1, 1},
                      {10, clear, 480, 1},
                      {10, clear, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A link at the edge of a step: at 4 Mbit/s the 1024-wide picture fits on average but one
// frame in 25 is 30 % larger and too slow. The width must not swing every few
// seconds: after the first few failed step ups it stays at 800 for long stretches.
TEST(AdaptiveQuality, ALinkAtTheEdgeOfAStepSettlesBelowIt) {
    LinkModel m;
    std::vector<Clock::time_point> changes;
    std::size_t step = m.q.step();
    for (int i = 0; i < 15 * 180; ++i) {
        const double noise = i % 25 == 0 ? 1.3 : 1.0;
        m.frame(frame_bytes[m.q.step()] * noise, 4);
        if (m.q.step() != step) changes.push_back(m.now);
        step = m.q.step();
    }
    const auto last_minute = m.now - 60s;
    const auto late = std::count_if(changes.begin(), changes.end(), [&](auto t) { return t >= last_minute; });
    EXPECT_LE(late, 4) << "at most two short step ups a minute once settled; " << changes.size()
                       << " changes in 3 minutes";
    EXPECT_GE(m.q.step(), 4u);
}

TEST(AdaptiveQuality, FixedQualityIgnoresTheLink) {
    AdaptiveQuality q({.adapt = false});
    for (int i = 0; i < 20; ++i) q.written(1s, Clock::now());
    EXPECT_EQ(q.level(), (FrameLevel{60, 1280}));
}

// What goes out for a sequence of (ms since start, screen changed) at a given step.
struct SendCase {
    const char* name;
    int slow_frames;  // written late before the sequence: the step it runs at
    std::vector<std::pair<int, bool>> calls;
    std::vector<Send> sent;
    std::vector<int> quality;  // of each call's frame (0 for nothing)
};

class Unchanged : public ::testing::TestWithParam<SendCase> {};

TEST_P(Unchanged, SendsOnceSettledThenOnlyNowAndThen) {
    const SendCase& c = GetParam();
    AdaptiveQuality q({});
    for (int i = 0; i < c.slow_frames; ++i) q.written(1s, Clock::now());
    const auto t0 = Clock::now();
    std::vector<Send> sent;
    std::vector<int> quality;
    for (const auto& [ms, changed] : c.calls) {
        const auto n = q.next(changed, t0 + std::chrono::milliseconds(ms));
        sent.push_back(n.what);
        quality.push_back(n.what == Send::nothing ? 0 : n.level.quality);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(quality, c.quality);
}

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
                 {{0, true},
                  {67, true},
                  {133, false},
                  {366, false},
                  {367, false},
                  {433, false},
                  {1366, false},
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
