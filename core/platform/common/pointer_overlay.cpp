#include "core/platform/common/pointer_overlay.hpp"

#include <algorithm>
#include <cstring>

namespace tovrel {

void PointerOverlay::draw(std::uint8_t* pixels, int stride, const Monitor& m, const PointerImage& p) {
    saved_w_ = 0;
    if (p.width <= 0 || p.height <= 0 || p.argb.size() != static_cast<std::size_t>(p.width) * p.height) return;
    if (p.x < m.left || p.y < m.top || p.x >= m.left + m.width || p.y >= m.top + m.height) return;
    // The picture's rectangle in monitor pixels, clipped.
    const int left = p.x - p.hot_x - m.left, top = p.y - p.hot_y - m.top;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(left + p.width, m.width), y1 = std::min(top + p.height, m.height);
    if (x0 >= x1 || y0 >= y1) return;
    saved_x_ = x0, saved_y_ = y0, saved_w_ = x1 - x0, saved_h_ = y1 - y0;
    const std::size_t row_bytes = static_cast<std::size_t>(saved_w_) * 4;
    saved_.resize(row_bytes * saved_h_);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x0) * 4;
        std::memcpy(&saved_[row_bytes * (y - y0)], row, row_bytes);
        const std::uint32_t* src = &p.argb[static_cast<std::size_t>(y - top) * p.width + (x0 - left)];
        for (int x = x0; x < x1; ++x, ++src, row += 4) {
            const std::uint32_t s = *src;
            const unsigned keep = 255 - (s >> 24);
            // Premultiplied: colour + background × (1 − alpha). Memory order is B, G, R.
            row[0] = static_cast<std::uint8_t>(std::min(255u, (s & 0xff) + (row[0] * keep + 127) / 255));
            row[1] = static_cast<std::uint8_t>(std::min(255u, ((s >> 8) & 0xff) + (row[1] * keep + 127) / 255));
            row[2] = static_cast<std::uint8_t>(std::min(255u, ((s >> 16) & 0xff) + (row[2] * keep + 127) / 255));
        }
    }
}

void PointerOverlay::erase(std::uint8_t* pixels, int stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(saved_w_) * 4;
    for (int y = 0; y < saved_h_ && saved_w_ > 0; ++y)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(saved_y_ + y) * stride +
                        static_cast<std::ptrdiff_t>(saved_x_) * 4,
                    &saved_[row_bytes * y], row_bytes);
    saved_w_ = 0;
}

}  // namespace tovrel
