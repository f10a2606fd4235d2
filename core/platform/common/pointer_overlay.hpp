#pragma once
// The pointer drawn into captured pictures: X servers leave it out of what they hand
// back, and a viewer must see where the other user points. Keeps what it covered, so
// the same capture can show the pointer at a new place without capturing again.
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"

namespace tovrel {

// A pointer picture in desktop pixels: premultiplied alpha, 0xAARRGGBB per pixel.
struct PointerImage {
    int x = 0, y = 0;          // the hot spot on the desktop
    int hot_x = 0, hot_y = 0;  // the hot spot within the picture
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // width × height, row by row
    unsigned long serial = 0;         // changes with the picture, not with the place

    bool same_look_and_place(const PointerImage& o) const {
        return x == o.x && y == o.y && serial == o.serial && width == o.width && height == o.height;
    }
};

class PointerOverlay {
public:
    // Draws the pointer into `pixels` (a picture of `monitor`, `stride` bytes a row) when
    // its hot spot is on the monitor, clipped to the picture; keeps what it covers.
    void draw(std::uint8_t* pixels, int stride, const Monitor& monitor, const PointerImage& pointer);

    // Puts back what the last draw covered (nothing after a new capture: forget() first).
    void erase(std::uint8_t* pixels, int stride);

    // The picture was replaced: nothing to put back.
    void forget() { saved_w_ = 0; }

    // The rows the last draw covered (none when it drew nothing or was erased).
    RowSpan covered_rows() const { return saved_w_ > 0 ? RowSpan{saved_y_, saved_y_ + saved_h_} : RowSpan{}; }

private:
    int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
    std::vector<std::uint8_t> saved_;
};

}  // namespace tovrel
