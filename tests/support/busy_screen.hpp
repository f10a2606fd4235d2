#pragma once
// A screen that changes every frame without a display: a page of text-like strokes on a
// light background, scrolled by a few rows at each capture, so each picture differs and
// costs about what a busy desktop does to encode and send.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"

namespace tovrel::test {

// BGRX rows of a text window: lines of "words" in a small bitmap font (letters of a few
// strokes in 6×9 cells, dark on light, lines 17 rows apart, a third of them filled),
// with a few coloured blocks. `height` rows of `width` pixels.
inline std::vector<std::uint8_t> busy_page(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4, 245);
    std::uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    auto put = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r;
    };
    std::vector<std::array<std::uint8_t, 9>> glyphs(60);
    for (auto& glyph : glyphs) {  // a few vertical and horizontal bars per letter
        glyph.fill(0);
        const int top = static_cast<int>(rnd() % 3);
        for (int s = 0; s < 3; ++s) {
            if (rnd() % 2) {
                const int col = static_cast<int>(rnd() % 5);
                for (int y = top; y < 9; ++y) glyph[y] |= static_cast<std::uint8_t>(1 << col);
            } else {
                const int row = top + static_cast<int>(rnd() % (9 - top));
                for (int x = 0; x < 5; ++x) glyph[row] |= static_cast<std::uint8_t>(1 << x);
            }
        }
    }
    for (int block = 0; block < height / 300; ++block) {
        const int bx = static_cast<int>(rnd() % width), by = static_cast<int>(rnd() % height);
        const auto b = static_cast<std::uint8_t>(rnd()), g = static_cast<std::uint8_t>(rnd());
        for (int y = by; y < by + 120; ++y)
            for (int x = bx; x < bx + 300; ++x) put(x, y, b, g, 120);
    }
    for (int line = 8; line + 9 < height; line += 17) {
        if (rnd() % 3 != 0) continue;
        const int end = 20 + static_cast<int>(rnd() % static_cast<unsigned>(width * 3 / 4));
        for (int x = 20; x + 6 < end;) {
            const int letters = 2 + static_cast<int>(rnd() % 9);
            for (int l = 0; l < letters && x + 6 < end; ++l, x += 6) {
                const auto& glyph = glyphs[rnd() % glyphs.size()];
                for (int gy = 0; gy < 9; ++gy)
                    for (int gx = 0; gx < 5; ++gx)
                        if (glyph[gy] >> gx & 1) put(x + gx, line + gy, 40, 30, 30);
            }
            x += 6;
        }
    }
    return px;
}

// The monitor shows a window onto a taller page, a few rows further down at each capture.
class ScrollingCapture : public ScreenCapture {
public:
    explicit ScrollingCapture(Monitor m = {0, 0, 1920, 1080}, int scroll_rows = 1024, int step = 3)
        : monitor_(m), rows_(scroll_rows), step_(step), page_(busy_page(m.width, m.height + scroll_rows)) {}
    Monitor monitor() override { return monitor_; }
    BgrxFrame capture(const Monitor& m) override {
        offset_ = (offset_ + step_) % rows_;
        captures_.fetch_add(1);
        return {m.width, m.height, m.width * 4, page_.data() + static_cast<std::size_t>(offset_) * m.width * 4};
    }
    bool changed_since_capture() override { return true; }
    std::size_t captures() const { return captures_.load(); }

private:
    Monitor monitor_;
    int rows_, step_, offset_ = 0;
    std::vector<std::uint8_t> page_;
    std::atomic<std::size_t> captures_{0};
};

}  // namespace tovrel::test
