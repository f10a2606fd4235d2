#pragma once
// A screen that changes every frame without a display: a page of text-like strokes on a
// light background, scrolled by a few rows at each capture, so each picture differs and
// costs about what a busy desktop does to encode and send.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"

namespace tovrel::test {

// BGRX rows of text-like strokes: dark marks in short runs on a light page, lines of
// "words" with gaps, a few coloured blocks. `height` rows of `width` pixels.
inline std::vector<std::uint8_t> busy_page(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int y = 0; y < height; ++y) {
        const bool text_line = (y / 4) % 5 != 4;  // 16 rows of glyphs, then 4 of space
        std::uint8_t* row = &px[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const bool in_word = ((x / 6) * 7 + (y / 20) * 3) % 11 < 8;
            const bool block = ((x / 240) + (y / 135)) % 7 == 3;
            std::uint8_t v = 245;
            if (block) v = static_cast<std::uint8_t>(90 + (x / 240) * 20);
            if (text_line && in_word && rnd() % 3 == 0) v = static_cast<std::uint8_t>(20 + rnd() % 60);
            row[x * 4 + 0] = block ? static_cast<std::uint8_t>(v / 2) : v;
            row[x * 4 + 1] = v;
            row[x * 4 + 2] = block ? static_cast<std::uint8_t>(255 - v / 2) : v;
            row[x * 4 + 3] = 0;
        }
    }
    return px;
}

// The monitor shows a window onto a taller page, a few rows further down at each capture.
class ScrollingCapture : public ScreenCapture {
public:
    explicit ScrollingCapture(Monitor m = {0, 0, 1920, 1080}, int scroll_rows = 1024, int step = 3)
        : monitor_(m), rows_(scroll_rows), step_(step), page_(busy_page(m.width, m.height + scroll_rows)) {}
    Monitor first_monitor() override { return monitor_; }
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
