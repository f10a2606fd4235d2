// The viewer's queue of video frames against a hostile stream (headers that lie, numbers
// that jump, floods), and the share loop's bit rate and picture size on a simulated link
// of fixed capacity.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/session/video_inbox.hpp"
#include "core/session/video_rate.hpp"
#include "core/session/video_size.hpp"
#include "core/wire/video_frame.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes vf(bool key, std::uint32_t n, std::size_t payload = 10) {
    return video::frame({video::Codec::vp9, key, n, 640, 360}, Bytes(payload, 0xab));
}

std::uint32_t number_of(const Bytes& f) { return video::parse(f)->header.number; }

TEST(VideoInbox, InOrderFramesWaitAndAnythingThatCannotFollowWaitsForAKeyFrame) {
    const auto t0 = Clock::now();
    struct Step {
        const char* what;
        Bytes frame;
        bool ask;             // a key frame is asked for now
        std::size_t waiting;  // frames waiting afterwards
    };
    const Step steps[] = {
        {"an inter frame before any key frame", vf(false, 4), true, 0},
        {"another, within the ask interval", vf(false, 5), false, 0},
        {"the key frame", vf(true, 9), false, 1},
        {"the next", vf(false, 10), false, 2},
        {"a number that jumps", vf(false, 12), true, 0},
        {"the frame that would have followed", vf(false, 11), false, 0},
        {"a key frame restarts", vf(true, 100), false, 1},
        {"a number that goes back", vf(false, 99), true, 0},
        {"a key frame", vf(true, 0xffffffff), false, 1},
        {"numbers wrap", vf(false, 0), false, 2},
        {"a header that does not parse", Bytes{video::marker, 9, 0, 0}, true, 0},
        {"a key frame", vf(true, 5), false, 1},
        {"the next", vf(false, 6), false, 2},
        {"a key frame flood replaces the queue", vf(true, 7), false, 1},
        {"and its next", vf(false, 8), false, 2},
    };
    VideoInbox inbox({.max_frames = 4, .max_bytes = 4096, .ask_every = 500ms});
    auto now = t0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        now += 100ms;
        EXPECT_EQ(inbox.put(s.frame, now), s.ask);
        EXPECT_EQ(inbox.waiting(), s.waiting);
    }
    // Taken oldest first, each once.
    EXPECT_EQ(number_of(*inbox.take()), 7u);
    EXPECT_EQ(number_of(*inbox.take()), 8u);
    EXPECT_FALSE(inbox.take());
}

TEST(VideoInbox, BoundsOnFramesAndBytesAndAsksAtMostTwiceASecond) {
    const auto t0 = Clock::now();
    VideoInbox inbox({.max_frames = 3, .max_bytes = 1000, .ask_every = 500ms});
    EXPECT_FALSE(inbox.put(vf(true, 0), t0));
    EXPECT_FALSE(inbox.put(vf(false, 1), t0));
    EXPECT_FALSE(inbox.put(vf(false, 2), t0));
    // A fourth frame with no decoder taking them: the queue goes, a key frame is asked for.
    EXPECT_TRUE(inbox.put(vf(false, 3), t0));
    EXPECT_EQ(inbox.waiting(), 0u);
    EXPECT_TRUE(inbox.waiting_for_key());
    // A flood of frames that cannot follow asks again only after the interval.
    int asks = 0;
    for (int i = 0; i < 100; ++i) asks += inbox.put(vf(false, 4 + i), t0 + i * 10ms);
    EXPECT_EQ(asks, 1);  // at 500 ms
    // A key frame above the byte bound is dropped; so is one that would overflow the bytes.
    EXPECT_TRUE(inbox.put(vf(true, 1, 2000), t0 + 2s));
    EXPECT_EQ(inbox.waiting(), 0u);
    EXPECT_FALSE(inbox.put(vf(true, 7, 600), t0 + 3s));
    EXPECT_TRUE(inbox.put(vf(false, 8, 600), t0 + 3s));
    EXPECT_EQ(inbox.waiting(), 0u);
    // A decoder's refusal, and a new window, ask at once (a window always).
    EXPECT_FALSE(inbox.put(vf(true, 9), t0 + 3s));
    EXPECT_TRUE(inbox.refused(t0 + 3s + 100ms));  // the first ask since the key frame
    EXPECT_TRUE(inbox.restart(t0 + 3s + 200ms));
    EXPECT_TRUE(inbox.restart(t0 + 3s + 300ms));
    inbox.clear();
    EXPECT_EQ(inbox.waiting(), 0u);
}

// Frames of the size the rate allows go through a link of `capacity_kbps`: a frame's
// write takes its own transmission time plus whatever still waits before it.
struct Link {
    double capacity_kbps;
    double busy_until = 0;  // seconds
    Clock::duration write(std::size_t bytes, double at) {
        busy_until = std::max(busy_until, at) + double(bytes) * 8 / 1000 / capacity_kbps;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(busy_until - at));
    }
};

struct RateRun {
    int final_kbps;
    int cuts_late;  // cuts in the last two thirds
};

RateRun run_rate(double capacity_kbps, int seconds) {
    VideoRate rate({});
    Link link{capacity_kbps};
    const auto t0 = Clock::now();
    int cuts_late = 0, last = rate.kbps();
    const int frames = seconds * 30;
    for (int i = 0; i < frames; ++i) {
        const double at = i / 30.0;
        const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
        const auto bytes = std::size_t(rate.kbps() * 1000 / 8 / 30);  // the encoder spends its budget
        rate.sent(bytes, now);
        rate.written(link.write(bytes, at), now + 1ms);
        if (rate.kbps() < last && i > frames / 3) ++cuts_late;
        last = rate.kbps();
    }
    return {rate.kbps(), cuts_late};
}

TEST(VideoRate, SettlesBelowTheLinkWithoutSwinging) {
    for (double capacity : {1000.0, 4000.0, 9000.0}) {
        SCOPED_TRACE(capacity);
        const RateRun r = run_rate(capacity, 180);
        EXPECT_LE(r.final_kbps, capacity);
        EXPECT_GE(r.final_kbps, capacity * 0.5);
        // Once settled, a failed raise now and then, far apart: at most one a minute.
        EXPECT_LE(r.cuts_late, 2);
    }
}

TEST(VideoRate, AStillScreenProvesNothingAboutTheLink) {
    VideoRate rate({});
    const auto t0 = Clock::now();
    for (int i = 0; i < 30 * 20; ++i) {
        const auto now = t0 + i * 33ms;
        rate.sent(500, now);  // a few hundred bytes a frame: typing
        rate.written(1ms, now);
    }
    EXPECT_EQ(rate.kbps(), VideoRate::Rules{}.start_kbps);
}

TEST(VideoSize, TheLargestThatFitsTheMonitorAndTheViewersAreaEvenAndNeverLarger) {
    struct Case {
        PictureSize monitor;
        std::optional<PictureSize> view;
        PictureSize want;
    };
    const Case cases[] = {
        {{1920, 1080}, std::nullopt, {1920, 1080}},             // a viewer that never says
        {{1365, 767}, std::nullopt, {1365, 767}},               // its own size, odd sides too
        {{1920, 1080}, PictureSize{2560, 1440}, {1920, 1080}},  // never up
        {{1920, 1080}, PictureSize{1920, 1080}, {1920, 1080}},
        {{1920, 1080}, PictureSize{960, 540}, {960, 540}},
        {{1920, 1080}, PictureSize{1000, 1000}, {1000, 562}},  // the width binds
        {{1920, 1080}, PictureSize{3000, 500}, {888, 500}},    // the height binds
        {{1920, 1080}, PictureSize{961, 541}, {960, 540}},     // even sides
        {{1366, 768}, PictureSize{1, 1}, {2, 2}},
        {{1920, 1080}, PictureSize{8192, 1}, {2, 2}},
        {{8192, 8192}, PictureSize{8192, 2}, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.monitor.width << "x" << c.monitor.height << " in "
                                        << (c.view ? c.view->width : 0) << "x" << (c.view ? c.view->height : 0));
        EXPECT_EQ(fit_picture(c.monitor, c.view), c.want);
    }
}

// The share loop's picture on a link of `capacity_kbps`: each frame the encoder spends
// its rate's budget, but never less than a floor per pixel (a picture at the lowest rate
// still costs what its size costs), and the next picture is taken once the one before is
// written, a period after the one before at the soonest.
struct ScaleRun {
    int steps;         // at the end
    int changes_late;  // size changes in the last half
    int most_steps;
};

ScaleRun run_scale(double capacity_kbps, int seconds, int start_steps = 0, double start_capacity = 0) {
    VideoRate rate({});
    VideoScale scale({});
    const PictureSize screen{1920, 1080};
    auto now = Clock::now();
    // Warm start: the steps a thin link already took.
    for (int i = 0; i < start_steps * 60; ++i, now += 100ms) {
        rate.written(1s, now);
        scale.written(1s, now, rate.kbps());
        scale.scaled(screen);
    }
    ScaleRun r{0, 0, 0};
    int last = scale.steps();
    double capacity = start_capacity > 0 ? start_capacity : capacity_kbps;
    const auto end = now + std::chrono::seconds(seconds), half = now + std::chrono::seconds(seconds / 2),
               thinner = now + std::chrono::seconds(seconds / 4);
    while (now < end) {
        if (now >= thinner) capacity = capacity_kbps;
        const PictureSize size = scale.scaled(screen);
        const double pixels = double(size.width) * size.height;
        const auto bytes = std::size_t(std::max(rate.kbps() * 1000.0 / 8 / 30, pixels / 200));
        rate.sent(bytes, now);
        const auto took = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(bytes) * 8 / 1000 / capacity));
        now += std::max<Clock::duration>(took, 33ms);
        rate.written(took, now);
        scale.written(took, now, rate.kbps());
        scale.scaled(screen);
        if (scale.steps() != last && now > half) ++r.changes_late;
        last = scale.steps();
        r.most_steps = std::max(r.most_steps, last);
    }
    r.steps = scale.steps();
    return r;
}

TEST(VideoScale, StepsDownOnlyWhenTheLowestRateCannotCarryThePictureAndSettlesWithoutSwinging) {
    struct Case {
        const char* what;
        double capacity_kbps;
        int start_steps;
        double start_capacity;
        int min_steps, max_steps;
    };
    // At 1/200 of a byte a pixel and 30 frames a second: 1920x1080 needs 2.5 Mbit/s,
    // 1440x810 1.4, 1080x606 790 kbit/s, 810x454 (the last step above 640 wide) 440.
    const Case cases[] = {
        {"a link that carries the whole picture", 4000, 0, 0, 0, 0},
        {"a link that carries its 3/4", 1700, 0, 0, 1, 1},
        {"a thin link: down to the smallest", 250, 0, 0, 3, 3},
        {"a link that comes back: up again", 4000, 3, 0, 0, 0},
        {"a link that gets thinner", 1000, 0, 4000, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScaleRun r = run_scale(c.capacity_kbps, 300, c.start_steps, c.start_capacity);
        EXPECT_GE(r.steps, c.min_steps);
        EXPECT_LE(r.steps, c.max_steps);
        EXPECT_LE(r.most_steps, 3);    // never below 640 wide
        EXPECT_LE(r.changes_late, 2);  // settled: a step up tried at most once in the last half
    }
    VideoScale scale({});
    EXPECT_EQ(scale.scaled({640, 360}), (PictureSize{640, 360}));  // already the smallest
}

TEST(VideoScale, AStepUpThatFailsWaitsTwiceAsLongBeforeThatSizeIsTriedAgain) {
    VideoScale scale({});
    const PictureSize screen{1920, 1080};
    auto now = Clock::now();
    // `span` of frames every 100 ms, slow (at the rate's floor) or clear (with room).
    auto run = [&](bool slow, Clock::duration span) {
        for (const auto end = now + span; now < end; now += 100ms) {
            scale.written(slow ? 200ms : 5ms, now, slow ? 150 : 2000);
            scale.scaled(screen);
        }
    };
    run(false, 30s);
    EXPECT_EQ(scale.steps(), 0);  // room and no slow frame: nothing to do
    for (int i = 0; i < 30; ++i, now += 100ms) scale.written(200ms, now, 151);
    EXPECT_EQ(scale.steps(), 0);  // slow, but the rate can still give
    run(true, 900ms);
    EXPECT_EQ(scale.steps(), 0);  // slow at the floor, not yet for a second
    run(true, 200ms);
    EXPECT_EQ(scale.steps(), 1);
    run(true, 800ms);
    EXPECT_EQ(scale.steps(), 1);  // a step a second at most
    run(true, 300ms);
    EXPECT_EQ(scale.steps(), 2);
    EXPECT_EQ(scale.scaled(screen), (PictureSize{1080, 606}));
    run(false, 10200ms);
    EXPECT_EQ(scale.steps(), 1);  // 10 s clear with room: one step up
    run(true, 1100ms);
    EXPECT_EQ(scale.steps(), 2);  // it failed at once
    run(false, 10200ms);
    EXPECT_EQ(scale.steps(), 2);  // that size now waits 20 s
    run(false, 10000ms);
    EXPECT_EQ(scale.steps(), 1);
    run(false, 10200ms);
    EXPECT_EQ(scale.steps(), 0);  // the step up held; the next one waits as before
    // Clear frames at the rate's floor prove no room: no step up.
    run(true, 1100ms);
    EXPECT_EQ(scale.steps(), 1);
    for (int i = 0; i < 300; ++i, now += 100ms) scale.written(5ms, now, 150);
    EXPECT_EQ(scale.steps(), 1);
}

}  // namespace
}  // namespace tovrel::test
