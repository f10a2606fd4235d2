// The two-thirds down-scaler against libyuv's bilinear scaling of the same pictures.
#include <gtest/gtest.h>

#include <libyuv/scale_argb.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/codec/two_thirds_scaler.hpp"

namespace tovrel {
namespace {

enum class Kind { noise, stripes, checks, edge };

std::vector<std::uint8_t> make(Kind kind, int w, int h, int stride) {
    // Only the first w × 4 bytes of a row are overwritten below; a scaler that reads beyond them
    // mixes 0x5a into its last pixels.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(stride) * h, 0x5a);  // padding marked
    // The seed depends on the size alone, so a failing noise picture is the same on the next run.
    std::mt19937 rng(static_cast<unsigned>(w + h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                std::uint8_t v = 0;
                switch (kind) {
                    case Kind::noise: v = static_cast<std::uint8_t>(rng()); break;
                    // The line is shifted by channel: pixel 0 lights channels 0 and 3, pixel 1
                    // channel 2, pixel 2 channel 1. Mixed-up channels therefore show.
                    case Kind::stripes: v = (x + c) % 3 == 0 ? 255 : 0; break;  // one-pixel lines
                    case Kind::checks: v = (x + y) % 2 ? 255 : 0; break;
                    // The edge lies one pixel further right for each channel, so one row tests it
                    // at four neighbouring positions.
                    case Kind::edge: v = x < w / 2 + c && y > h / 3 ? 255 : 0; break;
                }
                p[static_cast<std::size_t>(y) * stride + x * 4 + c] = v;
            }
    return p;
}

TEST(TwoThirdsScaler, TellsExactTwoThirdsApart) {
    const struct {
        // 1081 rows are the trap: 1081 × 2 / 3 cut to an integer is 720, so a check by truncating
        // division would accept it. An empty picture is refused although zero keeps any ratio.
        int sw, sh, w, h;
        bool fits;
    } cases[] = {
        {1920, 1080, 1280, 720, true},  {3, 3, 2, 2, true},
        {1920, 1080, 1280, 719, false}, {1366, 768, 1280, 719, false},
        {1920, 1080, 1024, 576, false}, {0, 0, 0, 0, false},
        {1920, 1081, 1280, 720, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_two_thirds(c.sw, c.sh, c.w, c.h), c.fits) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
}

// Bilinear at libyuv's sample points (destination pixel i at source 1.5·i + ¼), in
// exact arithmetic, rounded half up once.
std::vector<std::uint8_t> exact_bilinear(const std::uint8_t* src, int stride, int dw, int dh) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
    auto at = [&](int x, int y, int c) { return double(src[static_cast<std::size_t>(y) * stride + x * 4 + c]); };
    for (int j = 0; j < dh; ++j)
        for (int i = 0; i < dw; ++i)
            for (int c = 0; c < 4; ++c) {
                // Columns 0 and 1 sample at 0.25 and 1.75, giving weights ¾, ¼ on pixels 0 and 1,
                // then ¼, ¾ on pixels 1 and 2; the pattern repeats every three source pixels. For
                // a width of 3n the last sample is at 3n − 1.25, so x + 1 is the last pixel and
                // needs no clamping. That holds only for exact two-thirds sizes.
                const double sy = 1.5 * j + 0.25, sx = 1.5 * i + 0.25;
                const int y = int(sy), x = int(sx);
                const double fy = sy - y, fx = sx - x;
                // Each weight is a multiple of 1/16, which a double holds exactly, so the only
                // rounding is the one in lround. The weights add up to 1, which keeps the result
                // within 0 to 255.
                const double v = (1 - fy) * ((1 - fx) * at(x, y, c) + fx * at(x + 1, y, c)) +
                                 fy * ((1 - fx) * at(x, y + 1, c) + fx * at(x + 1, y + 1, c));
                out[(static_cast<std::size_t>(j) * dw + i) * 4 + c] = static_cast<std::uint8_t>(std::lround(v));
            }
    return out;
}

// The length is taken from the first picture, so the second must be at least as long.
int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// Exact against bilinear arithmetic; against libyuv within its own rounding: its column
// filter's weights add up to 127/128, so white comes out as 253 there.
TEST(TwoThirdsScaler, IsExactBilinearAndWithinLibyuvsRounding) {
    // Each width and height must be a multiple of 3, since the exact reference reads one pixel
    // beyond each sample without clamping.
    const struct {
        const char* name;
        Kind kind;
        int w, h, pad;
    } cases[] = {
        {"a 1080p screen of noise", Kind::noise, 1920, 1080, 0},
        {"one-pixel lines", Kind::stripes, 1920, 1080, 0},
        {"a checkerboard", Kind::checks, 96, 48, 0},
        {"a hard edge", Kind::edge, 1200, 300, 0},
        {"the smallest picture", Kind::noise, 3, 3, 0},
        {"narrower than one vector step, padded rows", Kind::noise, 9, 6, 20},
        {"both vector widths and a plain tail", Kind::noise, 42, 12, 4},
        {"a capture's stride", Kind::checks, 150, 90, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Multiplying first keeps the integers exact: 9 × 2 / 3 is 6, while 2 / 3 alone would be
        // 0.
        const int stride = c.w * 4 + c.pad, dw = c.w * 2 / 3, dh = c.h * 2 / 3;
        const auto src = make(c.kind, c.w, c.h, stride);
        std::vector<std::uint8_t> ours(static_cast<std::size_t>(dw) * dh * 4, 0), theirs(ours.size(), 0);
        scale_two_thirds({c.w, c.h, stride, src.data()}, ours.data(), dw * 4, {0, dh});
        EXPECT_LE(largest_difference(ours, exact_bilinear(src.data(), stride, dw, dh)), 1);
        // A failed call must stop the test here, or the comparison below would run against a
        // buffer that was not properly filled.
        ASSERT_EQ(libyuv::ARGBScale(src.data(), stride, c.w, c.h, theirs.data(), dw * 4, dw, dh,
                                    libyuv::kFilterBilinear),
                  0);
        // White alone takes 2 of the 3 levels: 255 here against 253 there.
        EXPECT_LE(largest_difference(ours, theirs), 3);
    }
}

TEST(TwoThirdsScaler, WritesOnlyTheRowsAsked) {
    const auto src = make(Kind::noise, 60, 30, 240);
    // Sevens mark the bytes nobody has written; any change to them outside the rows asked for
    // fails below.
    std::vector<std::uint8_t> whole(40 * 20 * 4), part(whole.size(), 7);
    scale_two_thirds({60, 30, 240, src.data()}, whole.data(), 160, {0, 20});
    for (RowSpan r : {RowSpan{3, 8}, RowSpan{8, 9}, RowSpan{19, 20}})
        scale_two_thirds({60, 30, 240, src.data()}, part.data(), 160, r);
    for (int y = 0; y < 20; ++y) {
        // Spans leave out their bottom row, so 3 to 8 and 8 to 9 meet without overlapping and
        // together cover rows 3 to 8. Each row must land at its place in the whole picture, not at
        // the start of the buffer.
        const bool asked = (y >= 3 && y < 9) || y == 19;
        for (int x = 0; x < 160; ++x)
            ASSERT_EQ(part[y * 160 + x], asked ? whole[y * 160 + x] : 7) << "row " << y << " byte " << x;
    }
}

}  // namespace
}  // namespace tovrel
