#pragma once
// A changing picture on an X display whose time can be read back from a JPEG of it: a row
// of blocks carries the milliseconds since a fixed start as bits, the row below carries
// the same bits inverted (so a block JPEG has blurred is caught), and a band of noise
// below them keeps every frame costly to send.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::test {

inline constexpr int marker_bits = 24;
inline constexpr int marker_block = 40;  // pixels per bit block, at the screen's scale

// Draws the marker every `period` until the object goes.
class ScreenMarker {
public:
    ScreenMarker(const std::string& display, std::chrono::steady_clock::time_point epoch, int noise_height,
                 std::chrono::milliseconds period = std::chrono::milliseconds(30))
        : epoch_(epoch) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open display " + display);
        thread_ = std::thread([this, noise_height, period] { draw_loop(noise_height, period); });
    }
    ~ScreenMarker() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(dpy_);
    }

private:
    void draw_loop(int noise_height, std::chrono::milliseconds period) {
        const int screen = DefaultScreen(dpy_);
        const ::Window root = RootWindow(dpy_, screen);
        const int width = DisplayWidth(dpy_, screen);
        GC gc = XCreateGC(dpy_, root, 0, nullptr);
        const unsigned long white = WhitePixel(dpy_, screen), black = BlackPixel(dpy_, screen);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(noise_height));
        XImage* noise = XCreateImage(dpy_, DefaultVisual(dpy_, screen),
                                     static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                                     static_cast<unsigned>(noise_height), 32, 0);
        std::mt19937 random(7);
        while (!stop_) {
            // Noise in 4x4 cells: JPEG cannot squeeze it much.
            for (int y = 0; y < noise_height; y += 4)
                for (int x = 0; x < width; x += 4) {
                    const std::uint32_t v = random() & 0xFFFFFF;
                    for (int dy = 0; dy < 4 && y + dy < noise_height; ++dy)
                        for (int dx = 0; dx < 4 && x + dx < width; ++dx)
                            pixels[static_cast<std::size_t>(y + dy) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x + dx)] = v;
                }
            if (noise_height > 0)
                XPutImage(dpy_, root, gc, noise, 0, 0, 0, 2 * marker_block + 8, static_cast<unsigned>(width),
                          static_cast<unsigned>(noise_height));
            const auto ms = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_)
                    .count());
            for (int bit = 0; bit < marker_bits; ++bit) {
                const bool one = (ms >> bit) & 1u;
                XSetForeground(dpy_, gc, one ? white : black);
                XFillRectangle(dpy_, root, gc, bit * marker_block, 0, marker_block, marker_block);
                XSetForeground(dpy_, gc, one ? black : white);
                XFillRectangle(dpy_, root, gc, bit * marker_block, marker_block, marker_block, marker_block);
            }
            XSync(dpy_, False);
            std::this_thread::sleep_for(period);
        }
        noise->data = nullptr;  // the vector owns the pixels
        XDestroyImage(noise);
        XFreeGC(dpy_, gc);
    }

    Display* dpy_ = nullptr;
    std::chrono::steady_clock::time_point epoch_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The milliseconds a JPEG of the marked screen carries; nothing when a block is unclear.
// `scale` is the frame's width over the screen's.
inline std::optional<std::uint32_t> read_marker(const std::vector<unsigned char>& jpeg, double scale) {
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height, &subsamp,
                            &colorspace) != 0) {
        tjDestroy(tj);
        return std::nullopt;
    }
    std::vector<unsigned char> gray(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const int rc = tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), gray.data(), width, 0,
                                 height, TJPF_GRAY, 0);
    tjDestroy(tj);
    if (rc != 0) return std::nullopt;
    auto at = [&](double x, double y) {
        const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
        return px < width && py < height
                   ? gray[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)]
                   : 128;
    };
    std::uint32_t ms = 0;
    for (int bit = 0; bit < marker_bits; ++bit) {
        const double cx = bit * marker_block + marker_block / 2.0;
        const bool one = at(cx, marker_block / 2.0) > 128;
        const bool inverted_one = at(cx, marker_block * 1.5) > 128;
        if (one == inverted_one) return std::nullopt;
        if (one) ms |= 1u << bit;
    }
    return ms;
}

}  // namespace tovrel::test
