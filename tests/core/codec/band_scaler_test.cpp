// Scaling only the rows that changed: the kept picture must end up as if scaled whole.
#include <gtest/gtest.h>

#include <libyuv/scale_argb.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/codec/band_scaler.hpp"
#include "core/codec/two_thirds_scaler.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {
namespace {

TEST(ChangedRows, KeepsSpansSortedAndApart) {
    const struct {
        const char* name;
        std::vector<RowSpan> added;
        std::vector<RowSpan> spans;
    } cases[] = {
        {"apart, added out of order", {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},
        {"overlapping", {{10, 30}, {20, 40}}, {{10, 40}}},
        {"touching", {{10, 20}, {20, 30}}, {{10, 30}}},
        {"one swallowing several", {{10, 20}, {30, 40}, {50, 60}, {5, 55}}, {{5, 60}}},
        {"inside another", {{10, 60}, {20, 30}}, {{10, 60}}},
        {"empty spans ignored", {{10, 10}, {30, 20}}, {}},
        {"bridging two", {{10, 20}, {30, 40}, {20, 30}}, {{10, 40}}},
    };
    for (const auto& c : cases) {
        ChangedRows rows;
        for (const RowSpan& s : c.added) rows.add(s);
        EXPECT_FALSE(rows.all()) << c.name;
        EXPECT_EQ(rows.spans(), c.spans) << c.name;
        EXPECT_EQ(rows.none(), c.spans.empty()) << c.name;
    }
    ChangedRows rows;
    rows.add({1, 2});
    rows.add(ChangedRows::everything());
    rows.add({3, 4});
    EXPECT_TRUE(rows.all());
    EXPECT_TRUE(rows.spans().empty());
    rows.clear();
    EXPECT_TRUE(rows.none());
}

std::vector<std::uint8_t> noise(int w, int h, unsigned seed) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(seed);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    return p;
}

// The largest difference of any byte between two pictures of the same size.
int largest_difference(const BgrxFrame& a, const BgrxFrame& b) {
    int most = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width * 4; ++x)
            most = std::max(most, std::abs(a.data[y * a.stride + x] - b.data[y * b.stride + x]));
    return most;
}

struct BandCase {
    const char* name;
    int src_w, src_h, dst_w, dst_h;
    std::vector<RowSpan> changed;  // rows repainted with new noise between the two scalings
};

// Scales a picture, repaints some rows, scales again naming only those rows: the result
// must match scaling the repainted picture whole, band borders included.
TEST(BandScaler, ScalingTheChangedRowsEqualsScalingWhole) {
    const BandCase cases[] = {
        {"1080p to 1280, a band in the middle", 1920, 1080, 1280, 720, {{500, 540}}},
        {"1080p to 1280, single rows", 1920, 1080, 1280, 720, {{0, 1}, {333, 334}, {1079, 1080}}},
        {"1080p to 1280, top and bottom edges", 1920, 1080, 1280, 720, {{0, 17}, {1060, 1080}}},
        {"1080p to 800 (box reach)", 1920, 1080, 800, 450, {{101, 130}, {700, 701}}},
        {"1366x768 to 1280x719", 1366, 768, 1280, 719, {{3, 9}, {400, 460}, {767, 768}}},
        {"enlarged, 1024x768 to 1280x960", 1024, 768, 1280, 960, {{0, 2}, {383, 385}, {760, 768}}},
        {"odd rows, 1920x1080 to 1024x576", 1920, 1080, 1024, 576, {{77, 78}, {78, 80}, {901, 955}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pixels = noise(c.src_w, c.src_h, 1);
        const BgrxFrame src{c.src_w, c.src_h, c.src_w * 4, pixels.data()};
        BandScaler scaler;
        scaler.scale(src, c.dst_w, c.dst_h, ChangedRows::everything());

        const auto fresh = noise(c.src_w, c.src_h, 2);
        ChangedRows changed;
        for (const RowSpan& s : c.changed) {
            changed.add(s);
            std::copy(fresh.begin() + s.top * c.src_w * 4, fresh.begin() + s.bottom * c.src_w * 4,
                      pixels.begin() + s.top * c.src_w * 4);
        }
        const BgrxFrame banded = scaler.scale(src, c.dst_w, c.dst_h, changed);

        std::vector<std::uint8_t> whole(static_cast<std::size_t>(c.dst_w) * c.dst_h * 4);
        ASSERT_EQ(libyuv::ARGBScale(src.data, src.stride, c.src_w, c.src_h, whole.data(), c.dst_w * 4, c.dst_w, c.dst_h,
                                    libyuv::kFilterBox),
                  0);
        // The two-thirds scaler rounds once where libyuv's steps lose up to 2 levels.
        const int within = is_two_thirds(c.src_w, c.src_h, c.dst_w, c.dst_h) ? 3 : 1;
        EXPECT_LE(largest_difference(banded, {c.dst_w, c.dst_h, c.dst_w * 4, whole.data()}), within);
        if (within == 3) {  // rows are independent there: exactly as if scaled whole
            BandScaler fresh;
            EXPECT_EQ(largest_difference(banded, fresh.scale(src, c.dst_w, c.dst_h, ChangedRows::everything())), 0);
        }
    }
}

TEST(BandScaler, ScalesWholeWhenTheSizesChangeAndPassesThroughItsOwnSize) {
    auto pixels = noise(640, 360, 3);
    const BgrxFrame src{640, 360, 640 * 4, pixels.data()};
    BandScaler scaler;
    scaler.scale(src, 320, 180, ChangedRows::everything());
    // Another width: the kept picture is of no use, whatever the change says.
    const BgrxFrame other = scaler.scale(src, 480, 270, ChangedRows{});
    std::vector<std::uint8_t> whole(480 * 270 * 4);
    libyuv::ARGBScale(src.data, src.stride, 640, 360, whole.data(), 480 * 4, 480, 270, libyuv::kFilterBox);
    EXPECT_EQ(largest_difference(other, {480, 270, 480 * 4, whole.data()}), 0);

    const BgrxFrame same = scaler.scale(src, 640, 360, ChangedRows{});
    EXPECT_EQ(same.data, src.data);
    // After a pass-through nothing is kept: the next scaling is whole.
    const BgrxFrame again = scaler.scale(src, 480, 270, ChangedRows{});
    EXPECT_EQ(largest_difference(again, {480, 270, 480 * 4, whole.data()}), 0);

    EXPECT_THROW(scaler.scale(src, 0, 10, ChangedRows::everything()), std::invalid_argument);
}

// Bands taken one at a time, as the encoder takes them; a picture given up half way (its
// encoding failed) must leave no stale rows in the next one.
TEST(BandScaler, BandsTakenAloneAndAPictureGivenUpHalfWay) {
    for (const auto& [w, h, dw, dh] : {std::tuple{1920, 1080, 1280, 720}, std::tuple{1920, 1080, 800, 450}}) {
        SCOPED_TRACE(std::to_string(dw) + " wide");
        auto pixels = noise(w, h, 4);
        const BgrxFrame src{w, h, w * 4, pixels.data()};
        BandScaler scaler;
        scaler.begin(src, dw, dh, ChangedRows::everything());
        for (int top = 0; top < dh / 2; top += 16) {
            const BgrxFrame band = scaler.rows({top, top + 16});
            ASSERT_EQ(band.height, 16);
            ASSERT_EQ(band.width, dw);
        }
        const auto fresh = noise(w, h, 5);
        std::copy(fresh.begin() + 100 * w * 4, fresh.begin() + 120 * w * 4, pixels.begin() + 100 * w * 4);
        ChangedRows changed;
        changed.add({100, 120});
        scaler.begin(src, dw, dh, changed);
        std::vector<std::uint8_t> banded;
        for (int top = 0; top < dh; top += 16) {
            const BgrxFrame band = scaler.rows({top, top + 16});  // the last band is cut at the bottom
            for (int y = 0; y < band.height; ++y)
                banded.insert(banded.end(), band.data + y * band.stride, band.data + y * band.stride + dw * 4);
        }
        ASSERT_EQ(banded.size(), std::size_t(dw) * dh * 4);
        BandScaler whole;
        EXPECT_LE(largest_difference({dw, dh, dw * 4, banded.data()},
                                     whole.scale(src, dw, dh, ChangedRows::everything())),
                  1);
    }
}

TEST(BandScaler, ReachCoversTheFilterAndStaysInThePicture) {
    const struct {
        RowSpan src;
        int src_h, dst_h;
        RowSpan at_least;  // rows whose source pixels include `src`
    } cases[] = {
        {{540, 541}, 1080, 720, {360, 361}}, {{0, 1}, 1080, 720, {0, 1}},    {{1079, 1080}, 1080, 720, {719, 720}},
        {{100, 200}, 1080, 450, {41, 84}},   {{10, 11}, 768, 960, {12, 14}},
    };
    for (const auto& c : cases) {
        const RowSpan r = BandScaler::reach(c.src, c.src_h, c.dst_h);
        EXPECT_LE(r.top, c.at_least.top);
        EXPECT_GE(r.bottom, c.at_least.bottom);
        EXPECT_GE(r.top, 0);
        EXPECT_LE(r.bottom, c.dst_h);
        // Not the whole picture for a small change.
        EXPECT_LT(r.bottom - r.top, (c.src.bottom - c.src.top) * c.dst_h / c.src_h + 12);
    }
}

}  // namespace
}  // namespace tovrel
