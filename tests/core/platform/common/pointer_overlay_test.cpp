// Drawing the pointer into a captured picture and taking it out again, on small pictures.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/platform/common/pointer_overlay.hpp"

namespace tovrel {
namespace {

constexpr int pic_w = 8, pic_h = 6, stride = pic_w * 4 + 8;    // rows padded, as X images may be
constexpr std::array<std::uint8_t, 3> background{10, 20, 30};  // B, G, R

std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(stride) * pic_h, 0xee);
    for (int y = 0; y < pic_h; ++y)
        for (int x = 0; x < pic_w; ++x)
            for (int c = 0; c < 3; ++c) p[y * stride + x * 4 + c] = background[c];
    return p;
}

std::array<int, 3> at(const std::vector<std::uint8_t>& p, int x, int y) {
    const auto* q = &p[y * stride + x * 4];
    return {q[0], q[1], q[2]};
}

struct Case {
    const char* name;
    Monitor monitor;
    int x, y, hot_x, hot_y, w, h;              // the pointer on the desktop
    std::uint32_t argb;                        // one colour for the whole pointer picture
    std::vector<std::pair<int, int>> covered;  // picture pixels that change; the rest must not
    std::array<int, 3> colour;                 // what they become (B, G, R)
};

class Overlay : public ::testing::TestWithParam<Case> {};

TEST_P(Overlay, DrawsClippedBlendedAndErasesExactly) {
    const Case& c = GetParam();
    auto pixels = picture();
    const auto before = pixels;
    PointerImage p;
    p.x = c.x, p.y = c.y, p.hot_x = c.hot_x, p.hot_y = c.hot_y, p.width = c.w, p.height = c.h;
    p.argb.assign(static_cast<std::size_t>(c.w) * c.h, c.argb);
    PointerOverlay overlay;
    overlay.draw(pixels.data(), stride, c.monitor, p);
    for (int y = 0; y < pic_h; ++y)
        for (int x = 0; x < pic_w; ++x) {
            const bool covered = std::find(c.covered.begin(), c.covered.end(), std::pair{x, y}) != c.covered.end();
            const std::array<int, 3> want = covered ? c.colour : std::array<int, 3>{10, 20, 30};
            EXPECT_EQ(at(pixels, x, y), want) << "pixel " << x << "," << y;
        }
    overlay.erase(pixels.data(), stride);
    EXPECT_EQ(pixels, before) << "padding and pixels as they were";
    overlay.erase(pixels.data(), stride);  // a second erase has nothing to put back
    EXPECT_EQ(pixels, before);
}

const Monitor whole{0, 0, pic_w, pic_h};
const Monitor offset{100, 50, pic_w, pic_h};

INSTANTIATE_TEST_SUITE_P(
    Cases, Overlay,
    ::testing::Values(
        Case{"OpaqueInside", whole, 3, 2, 1, 1, 2, 2, 0xffff0000, {{2, 1}, {3, 1}, {2, 2}, {3, 2}}, {0, 0, 255}},
        Case{"Transparent", whole, 3, 2, 0, 0, 2, 2, 0x00000000, {}, {}},
        Case{"HalfPremultiplied", whole, 0, 0, 0, 0, 1, 1, 0x80800000, {{0, 0}}, {5, 10, 143}},
        Case{"ClippedTopLeft", whole, 0, 0, 1, 1, 2, 2, 0xff00ff00, {{0, 0}}, {0, 255, 0}},
        Case{"ClippedBottomRight", whole, 7, 5, 0, 0, 3, 3, 0xff0000ff, {{7, 5}}, {255, 0, 0}},
        Case{"MonitorAwayFromTheOrigin", offset, 101, 51, 0, 0, 1, 2, 0xffffffff, {{1, 1}, {1, 2}}, {255, 255, 255}},
        Case{"HotSpotLeftOfTheMonitor", offset, 99, 51, 0, 0, 4, 4, 0xffffffff, {}, {}},
        Case{"HotSpotBelowTheMonitor", whole, 3, 6, 0, 3, 2, 4, 0xffffffff, {}, {}},
        Case{"EmptyPicture", whole, 3, 2, 0, 0, 0, 5, 0xffffffff, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Overlay, ForgetAfterANewCaptureLeavesItAlone) {
    auto pixels = picture();
    PointerImage p;
    p.x = 1, p.y = 1, p.width = 1, p.height = 1, p.argb = {0xffffffff};
    PointerOverlay overlay;
    overlay.draw(pixels.data(), stride, whole, p);
    pixels = picture();
    pixels[stride + 4] = 99;  // the new capture's own pixel where the pointer was
    overlay.forget();
    overlay.erase(pixels.data(), stride);
    EXPECT_EQ(pixels[stride + 4], 99);
}

}  // namespace
}  // namespace tovrel
