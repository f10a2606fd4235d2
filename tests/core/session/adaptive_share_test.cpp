// The share loop on a narrow link: two sessions through an in-process server whose
// connections pass a throttling proxy, the shared screen changing every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "busy_screen.hpp"
#include "share_over_link.hpp"
#include "bounded_wait.hpp"

namespace tovrel::test {
namespace {

constexpr double link_bits_per_s = 4e6;
constexpr double fresh_frames_wanted = 10;

void busy_screen(SessionOptions& o) {
    o.open_capture = [] { return std::make_unique<ScrollingCapture>(); };
}

std::string levels(const std::vector<ReceivedFrame>& frames) {
    std::string s;
    for (const auto& f : frames) s += " q" + std::to_string(f.quality) + "/" + std::to_string(f.width);
    return s;
}

TEST(AdaptiveShare, TradesQualityForRateOnAFourMbitLinkAndStepsBackUp) {
    ShareOverLink run(LinkShape{0, link_bits_per_s}, busy_screen);
    run.pair();
    const auto settling = run.watch(4s);
    ASSERT_FALSE(settling.empty());
    EXPECT_EQ(settling.front().quality, 60) << "the first frames go at full quality";
    EXPECT_EQ(settling.front().width, 1280);

    const auto narrow = run.watch(8s);
    const double fps = frames_per_second(narrow);
    std::printf("4 Mbit/s up: %.1f frames/s,%s\n", fps, levels(narrow).c_str());
    EXPECT_GE(fps, fresh_frames_wanted) << levels(narrow);
    // The quality goes down to 30 before the width goes below 1280.
    for (const auto& f : settling)
        if (f.width < 1280) {
            EXPECT_EQ(f.quality, 30) << levels(settling);
        }
    EXPECT_TRUE(std::all_of(narrow.begin(), narrow.end(), [](const auto& f) { return f.quality == 30; }))
        << levels(narrow);
    EXPECT_TRUE(std::any_of(narrow.begin(), narrow.end(), [](const auto& f) { return f.width < 1280; }))
        << levels(narrow);

    // The link recovers: full quality and width again within some seconds.
    run.proxy().set_rates(0, 0);
    const auto recovering = run.watch(15s);
    const auto full = std::find_if(recovering.begin(), recovering.end(),
                                   [](const auto& f) { return f.quality == 60 && f.width == 1280; });
    ASSERT_NE(full, recovering.end()) << "no full-quality frame in 15 s:" << levels(recovering);
    const auto tail = run.watch(2s);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](const auto& f) { return f.quality == 60 && f.width == 1280; }))
        << levels(tail);
    EXPECT_GE(frames_per_second(tail), 13.0) << "15 a second on a fast link";
}

// The viewer's downlink is the narrow one: the sharer writes every frame at once, and
// only the viewer's receipts tell it that frames queue beyond the relay.
TEST(AdaptiveShare, AViewerOnAFourMbitLinkGetsFreshFramesAtALowerLevel) {
    ShareOverLink run(LinkShape{link_bits_per_s, 0}, busy_screen);
    run.pair();
    run.watch(4s);
    const auto narrow = run.watch(8s);
    const double fps = frames_per_second(narrow);
    std::printf("4 Mbit/s down at the viewer: %.1f frames/s,%s\n", fps, levels(narrow).c_str());
    EXPECT_GE(fps, fresh_frames_wanted) << levels(narrow);
    EXPECT_TRUE(std::any_of(narrow.begin(), narrow.end(), [](const auto& f) { return f.quality < 60; }))
        << "only receipts can have lowered the level:" << levels(narrow);
}

// A viewer of a build before receipts: the window never holds the share back.
TEST(AdaptiveShare, AViewerWithoutReceiptsIsSharedWithAsBefore) {
    ShareOverLink run(LinkShape{}, busy_screen, [](SessionOptions& o) { o.acknowledge_frames = false; });
    run.pair();
    run.watch(1s);
    const auto got = run.watch(4s);
    EXPECT_NEAR(frames_per_second(got), 15.0, 1.0) << levels(got);
    // Taking missing receipts for a full window would step down every frame and reach a
    // smaller width within a few; a write slowed by a busy machine may still cost a step
    // of quality now and then.
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const auto& f) { return f.quality >= 40 && f.width == 1280; }))
        << levels(got);
}

class SharePacing : public ::testing::TestWithParam<double> {};

// The schedule holds with the capture and encoding time included (a 1920×1080 screen
// scaled and encoded each frame), on a link that carries everything.
TEST_P(SharePacing, KeepsTheTargetRateWithinOneFrameASecond) {
    if (test::under_sanitizer) GTEST_SKIP() << "a sanitizer build cannot keep real-time rates";
    const double target = GetParam();
    ShareOverLink run(LinkShape{}, [target](SessionOptions& o) {
        busy_screen(o);
        o.share_period = std::chrono::nanoseconds(static_cast<long long>(1e9 / target));
    });
    run.pair();
    run.watch(1s);
    const double fps = frames_per_second(run.watch(6s));
    EXPECT_NEAR(fps, target, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, SharePacing, ::testing::Values(15.0, 24.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "fps"; });

}  // namespace
}  // namespace tovrel::test
