// The X11 platform's capture, scaling and JPEG encoding against a private X server.
#include <gtest/gtest.h>  // before Xlib, whose None macro it would trip over

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/screen_jpeg.hpp"
#include "core/platform/capture.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "x_error_guard.hpp"
#include "xvfb.hpp"

namespace {

struct Rgb {
    int r, g, b;
};

// Pixels are packed RGB, three bytes each, rows from the top down with no padding. mean() depends
// on this when it computes an index.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    // Mean colour of the rectangle given in fractions of the picture.
    Rgb mean(double x0, double y0, double x1, double y1) const {
        long sum[3] = {0, 0, 0}, n = 0;
        // The bounds are truncated to whole pixels and the end is left out: 0.1 to 0.4 of a
        // 1280-wide picture is columns 128 to 511. Nothing clamps them, so callers must keep the
        // fractions between 0 and 1.
        for (int y = int(y0 * height); y < int(y1 * height); ++y)
            for (int x = int(x0 * width); x < int(x1 * width); ++x, ++n)
                for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * width + x) * 3 + c];
        // A rectangle narrower than a pixel can truncate to nothing, and the division below would
        // then be by zero.
        if (n == 0)
            throw std::runtime_error("no pixel in the region of a " + std::to_string(width) + "x" +
                                     std::to_string(height) + " picture");
        return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
    }
};

// Reads the header first, because the pixel buffer can only be sized once the width and height are
// known. Undecodable data throws, which fails the calling test.
Picture decode(const tovrel::Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    Picture p;
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &p.width, &p.height, &subsampling, &colorspace) != 0)
        throw std::runtime_error("not a JPEG");
    p.rgb.resize(size_t(p.width) * p.height * 3);
    // The pitch of 0 asks TurboJPEG for rows of exactly width * 3 bytes, the layout Picture
    // expects.
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) != 0)
        throw std::runtime_error("bad JPEG");
    tjDestroy(handle);
    return p;
}

// Each channel may be off by 24, since JPEG is lossy and scaling blends neighbouring pixels.
// EXPECT rather than ASSERT lets a failure report all three channels, with the place named.
void expect_near(Rgb got, Rgb want, const std::string& where) {
    EXPECT_NEAR(got.r, want.r, 24) << where;
    EXPECT_NEAR(got.g, want.g, 24) << where;
    EXPECT_NEAR(got.b, want.b, 24) << where;
}

// A private display, drawn on through a connection of the test's, and the platform of it.
class Screen {
public:
    // The server has to be running before either connection is made: the initialiser list starts
    // it, then the body opens the test's own display and the platform on the same display name.
    explicit Screen(const std::string& geometry, const std::vector<std::string>& options = {})
        : xvfb_(geometry, options) {
        display_ = XOpenDisplay(xvfb_.display().c_str());
        if (!display_) throw std::runtime_error("cannot open the test display");
        gc_ = XCreateGC(display_, root(), 0, nullptr);
        platform_ = tovrel::x11::open_platform(xvfb_.display());
    }
    // Runs before the members are destroyed, so the server is still up while the test's connection
    // is closed.
    ~Screen() {
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }

    tovrel::Platform& platform() { return *platform_; }
    // Gives up ownership so that a test can destroy the platform while the server lives on.
    // platform() must not be called afterwards, as it would dereference null.
    std::unique_ptr<tovrel::Platform> take_platform() { return std::move(platform_); }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // The colour is written straight as a pixel value, 0xRRGGBB, which fits the 24-bit screens
    // used here. The target must have the root window's depth, because the graphics context was
    // made for the root.
    void fill(Drawable where, int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(display_, gc_, rgb);
        XFillRectangle(display_, where, gc_, x, y, unsigned(w), unsigned(h));
        // Waits until the server has carried out the drawing. The platform does not share this
        // connection, so without the wait its capture could be served before the fill.
        XSync(display_, False);
    }

    // Red, green, blue and white quadrants over the given rectangle.
    void quadrants(int left, int top, int w, int h) {
        // The right and lower parts take w - w / 2 and h - h / 2, so an odd size leaves no undrawn
        // line: a width of 5 splits into 2 and 3.
        fill(root(), left, top, w / 2, h / 2, 0xff0000);
        fill(root(), left + w / 2, top, w - w / 2, h / 2, 0x00ff00);
        fill(root(), left, top + h / 2, w / 2, h - h / 2, 0x0000ff);
        fill(root(), left + w / 2, top + h / 2, w - w / 2, h - h / 2, 0xffffff);
    }

    // A solid square pointer of the given size and colour over the whole screen, its hot
    // spot at its centre.
    void set_square_pointer(int size, unsigned short r, unsigned short g, unsigned short b) {
        // A cursor is built from one-bit pixmaps. This one is filled with ones and serves as both
        // shape and mask, so the whole square is opaque and in the foreground colour; the
        // background colour never shows.
        Pixmap bits = XCreatePixmap(display_, root(), unsigned(size), unsigned(size), 1);
        // A graphics context works only with drawables of its own depth, so the screen's gc_
        // cannot draw on this one-bit pixmap.
        GC gc = XCreateGC(display_, bits, 0, nullptr);
        XSetForeground(display_, gc, 1);
        XFillRectangle(display_, bits, gc, 0, 0, unsigned(size), unsigned(size));
        // X colour channels have 16 bits, so full intensity is 0xffff, not 0xff.
        XColor fg{}, bg{};
        fg.red = r, fg.green = g, fg.blue = b;
        Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &fg, &bg, unsigned(size / 2), unsigned(size / 2));
        XDefineCursor(display_, root(), cursor);
        // Freeing only drops this client's handles. The server keeps the cursor for as long as the
        // root window uses it.
        XFreeCursor(display_, cursor);
        XFreeGC(display_, gc);
        XFreePixmap(display_, bits);
        XSync(display_, False);
    }

    void move_pointer(int x, int y) {
        // With no source window and the root as destination, x and y are absolute screen
        // coordinates.
        XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    // Makes a monitor of part of the screen the primary one.
    void set_primary_monitor(int left, int top, int w, int h) {
        // Zero outputs: the monitor is just a named rectangle of the screen, tied to no physical
        // output.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
        monitor->name = XInternAtom(display_, ("TEST-MONITOR-" + std::to_string(++monitors_made)).c_str(), False);
        monitor->primary = True;
        monitor->x = left;
        monitor->y = top;
        monitor->width = w;
        monitor->height = h;
        // The size in millimetres, at four pixels to the millimetre: 800 pixels become 200 mm.
        monitor->mwidth = w / 4;
        monitor->mheight = h / 4;
        XRRSetMonitor(display_, root(), monitor);
        XSync(display_, False);
        // Releases only the client's description; the monitor stays defined in the server.
        XRRFreeMonitors(monitor);
    }

private:
    // Declared first so that it is destroyed last: the platform, declared below it, still has a
    // server to talk to while it shuts down.
    tovrel::test::Xvfb xvfb_;
    Display* display_ = nullptr;
    std::unique_ptr<tovrel::Platform> platform_;
    GC gc_{};
    int monitors_made = 0;  // a monitor name can be given only once
};

void expect_quadrants(const Picture& p) {
    // Each sample stays a tenth of the picture away from the borders between quadrants, where
    // scaling and JPEG compression mix the colours.
    expect_near(p.mean(0.1, 0.1, 0.4, 0.4), {255, 0, 0}, "top left");
    expect_near(p.mean(0.6, 0.1, 0.9, 0.4), {0, 255, 0}, "top right");
    expect_near(p.mean(0.1, 0.6, 0.4, 0.9), {0, 0, 255}, "bottom left");
    expect_near(p.mean(0.6, 0.6, 0.9, 0.9), {255, 255, 255}, "bottom right");
}

struct SizeCase {
    const char* geometry;
    int width, height;  // of the screen
    // The expected height is the scaled one rounded down: 768 * 1280 / 1366 is 719.6, so 719. The
    // 1024-wide screen is enlarged, to 1280x960.
    int jpeg_width, jpeg_height;
};

class GrabJpeg : public ::testing::TestWithParam<SizeCase> {};

TEST_P(GrabJpeg, ScalesTheFirstMonitorTo1280WideKeepingTheAspect) {
    const SizeCase& c = GetParam();
    Screen screen(c.geometry);
    screen.quadrants(0, 0, c.width, c.height);
    Picture p = decode(tovrel::grab_jpeg(screen.platform()));
    EXPECT_EQ(p.width, c.jpeg_width);
    EXPECT_EQ(p.height, c.jpeg_height);
    expect_quadrants(p);
}

INSTANTIATE_TEST_SUITE_P(Screens, GrabJpeg,
                         ::testing::Values(SizeCase{"1920x1080x24", 1920, 1080, 1280, 720},
                                           SizeCase{"1366x768x24", 1366, 768, 1280, 719},
                                           SizeCase{"1024x768x24", 1024, 768, 1280, 960}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, which a form like 1920x1080 satisfies.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(GrabJpegMonitor, CapturesOnlyThePrimaryMonitorAtItsPlace) {
    Screen screen("1920x1080x24");
    // Black everywhere first, so that any pixel taken from outside the monitor stands out against
    // the coloured quadrants.
    screen.fill(screen.root(), 0, 0, 1920, 1080, 0x000000);
    screen.set_primary_monitor(300, 200, 800, 600);
    screen.quadrants(300, 200, 800, 600);
    // At most 640 wide at quality 90: the 800x600 monitor shrinks by 0.8 to 640x480.
    Picture p = decode(tovrel::grab_jpeg(screen.platform(), 90, 640));
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    expect_quadrants(p);
    // No black from outside the monitor at the picture's edges.
    expect_near(p.mean(0.0, 0.0, 0.02, 0.02), {255, 0, 0}, "corner");
    // Here the sample is columns 627 to 639 and rows 470 to 479, so a capture shifted by a few
    // pixels would bring in black.
    expect_near(p.mean(0.98, 0.98, 1.0, 1.0), {255, 255, 255}, "corner");
}

TEST(GrabJpegWithoutSharedMemory, FallsBackToPlainImages) {
    // The server starts without the MIT-SHM extension, so images must come over the connection
    // itself. The expected size and colours are those of the ordinary 1366x768 case.
    Screen screen("1366x768x24", {"-extension", "MIT-SHM"});
    screen.quadrants(0, 0, 1366, 768);
    Picture p = decode(tovrel::grab_jpeg(screen.platform()));
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 719);
    expect_quadrants(p);
}

TEST(ShareCapture, ReusesThePictureUntilSomethingIsDrawn) {
    Screen screen("1024x768x24");
    screen.quadrants(0, 0, 1024, 768);
    tovrel::ShareCapture share(screen.platform().open_capture());
    EXPECT_EQ(share.monitor(), (tovrel::Monitor{0, 0, 1024, 768}));
    auto first = share.next_jpeg();
    expect_quadrants(decode(*first));
    // Nothing was drawn since the first call, so the same picture must come back, and asking
    // repeatedly must not change that.
    EXPECT_EQ(share.next_jpeg(), first);
    EXPECT_EQ(share.next_jpeg(), first);

    // Drawing on the root window.
    screen.fill(screen.root(), 0, 0, 512, 384, 0xffffff);
    auto second = share.next_jpeg();
    ASSERT_NE(second, first);
    expect_near(decode(*second).mean(0.1, 0.1, 0.4, 0.4), {255, 255, 255}, "redrawn quadrant");
    EXPECT_EQ(share.next_jpeg(), second);

    // Drawing inside an application window counts as well.
    Window window = XCreateSimpleWindow(screen.display(), screen.root(), 512, 384, 512, 384, 0, 0, 0x000000);
    // Mapping has to come before the fill, because drawing on an unmapped window is lost.
    XMapWindow(screen.display(), window);
    XSync(screen.display(), False);
    screen.fill(window, 0, 0, 512, 384, 0xff00ff);
    auto third = share.next_jpeg();
    ASSERT_NE(third, second);
    expect_near(decode(*third).mean(0.6, 0.6, 0.9, 0.9), {255, 0, 255}, "window");
    EXPECT_EQ(share.next_jpeg(), third);
}

// Mean colour of a small square around a point given in picture pixels.
Rgb around(const Picture& p, int x, int y, int half = 2) {
    // The default half of 2 averages about 5x5 pixels, which evens out JPEG noise. The point must
    // lie at least that far inside the picture, or the fractions leave the range mean() can take.
    return p.mean(double(x - half) / p.width, double(y - half) / p.height, double(x + half + 1) / p.width,
                  double(y + half + 1) / p.height);
}

struct PointerCase {
    const char* name;
    tovrel::Monitor shared;  // the primary monitor
    // In desktop coordinates, not relative to the shared monitor.
    int pointer_x, pointer_y;
    int jpeg_width;
    bool shown;
    // In picture pixels: the offset from the monitor's corner times jpeg_width / shared.width. Not
    // used when the pointer is not to be shown.
    int jpeg_x, jpeg_y;  // where the hot spot must be
};

class PointerInFrame : public ::testing::TestWithParam<PointerCase> {};

// A 24-pixel red square whose centre is the hot spot, on a black screen.
TEST_P(PointerInFrame, IsDrawnAtItsScaledPlaceOnlyOnTheSharedMonitor) {
    const PointerCase& c = GetParam();
    Screen screen("1920x1080x24");
    screen.fill(screen.root(), 0, 0, 1920, 1080, 0x000000);
    // With no monitor set, the whole screen is the one shared, so that case needs no setup.
    if (c.shared != tovrel::Monitor{0, 0, 1920, 1080})
        screen.set_primary_monitor(c.shared.left, c.shared.top, c.shared.width, c.shared.height);
    screen.set_square_pointer(24, 0xffff, 0, 0);
    screen.move_pointer(c.pointer_x, c.pointer_y);
    tovrel::ShareCapture share(screen.platform().open_capture(), 90, c.jpeg_width);
    // Stops here on a mismatch, since every expected position below is worked out from this
    // monitor.
    ASSERT_EQ(share.monitor(), c.shared);
    const Picture p = decode(*share.next_jpeg());
    if (c.shown) {
        expect_near(around(p, c.jpeg_x, c.jpeg_y), {255, 0, 0}, "at the hot spot");
        // The square is 24 desktop pixels wide, scaled with the picture.
        const int beyond = int(14.0 * c.jpeg_width / c.shared.width) + 3;
        expect_near(around(p, c.jpeg_x + beyond, c.jpeg_y), {0, 0, 0}, "right of the pointer");
        // Near the top edge there is no room for a sample above the pointer: in the corner case
        // jpeg_y is 3 and beyond is 12, which would give negative rows.
        if (c.jpeg_y >= beyond + 2) expect_near(around(p, c.jpeg_x, c.jpeg_y - beyond), {0, 0, 0}, "above the pointer");
    } else {
        expect_near(p.mean(0, 0, 1, 1), {0, 0, 0}, "the whole picture");
    }
}

// In WholeScreen, 600,300 scales by 2/3 to 400,200. In OnAMonitor the origin comes off first: 700
// - 300 and 500 - 200 give 400,300. At the corner the hot spot is at 0,0, but the sample is taken
// at 3,3 so that it fits inside both the picture and the visible part of the square, about 8
// pixels wide.
INSTANTIATE_TEST_SUITE_P(
    Places, PointerInFrame,
    ::testing::Values(PointerCase{"WholeScreen", {0, 0, 1920, 1080}, 600, 300, 1280, true, 400, 200},
                      PointerCase{"HalfWidth", {0, 0, 1920, 1080}, 1500, 900, 960, true, 750, 450},
                      PointerCase{"OnAMonitor", {300, 200, 800, 600}, 700, 500, 800, true, 400, 300},
                      PointerCase{"BesideTheMonitor", {300, 200, 800, 600}, 1500, 500, 800, false, 0, 0},
                      PointerCase{"AtTheCornerClipped", {0, 0, 1920, 1080}, 0, 0, 1280, true, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PointerRedraw, MovingItRedrawsTheKeptCaptureWithoutCapturingAgain) {
    Screen screen("1920x1080x24");
    screen.fill(screen.root(), 0, 0, 1920, 1080, 0x0000ff);
    screen.set_square_pointer(24, 0xffff, 0xffff, 0);
    screen.move_pointer(300, 300);
    auto capture = screen.platform().open_capture();
    const tovrel::Monitor m = capture->monitor();
    // update_pointer() works on the picture kept from this call, so a capture has to come first.
    capture->capture(m);
    EXPECT_FALSE(capture->update_pointer()) << "the pointer has not moved";

    // Drawing the screen green meanwhile must not show: only the pointer is redrawn.
    screen.fill(screen.root(), 0, 0, 1920, 1080, 0x00ff00);
    screen.move_pointer(1200, 700);
    const auto moved = capture->update_pointer();
    ASSERT_TRUE(moved);
    tovrel::JpegEncoder encoder;
    // Encoded at the screen's own width, so picture coordinates equal desktop coordinates below.
    const Picture p = decode(encoder.encode(*moved, 90, 1920));
    expect_near(around(p, 1200, 700), {255, 255, 0}, "the pointer at its new place");
    // The pixels under the old pointer must be restored from the capture, which was blue, not read
    // from the screen, which is green by now.
    expect_near(around(p, 300, 300), {0, 0, 255}, "the old place, as captured");
    expect_near(p.mean(0.6, 0.1, 0.9, 0.3), {0, 0, 255}, "the kept capture");
    // The move was used up by the previous call, so there is nothing left to redraw.
    EXPECT_FALSE(capture->update_pointer());
}

TEST(ShareCapture, APointerMoveAloneGivesANewPicture) {
    Screen screen("1024x768x24");
    screen.fill(screen.root(), 0, 0, 1024, 768, 0x000000);
    screen.set_square_pointer(16, 0xffff, 0xffff, 0xffff);
    screen.move_pointer(100, 100);
    // A width of 1024 on a 1024-wide screen means no scaling, so the pointer's desktop position is
    // also its place in the picture.
    tovrel::ShareCapture share(screen.platform().open_capture(), 90, 1024);
    auto first = share.next_jpeg();
    expect_near(around(decode(*first), 100, 100), {255, 255, 255}, "pointer");
    EXPECT_EQ(share.next_jpeg(), first);
    // Nothing is drawn here; the pointer alone must be enough to make next_jpeg() give a new
    // picture.
    screen.move_pointer(900, 600);
    auto second = share.next_jpeg();
    ASSERT_NE(second, first);
    const Picture p = decode(*second);
    expect_near(around(p, 900, 600), {255, 255, 255}, "moved pointer");
    expect_near(around(p, 100, 100), {0, 0, 0}, "where it was");
}

// A picture's pixels copied out of the capture, which reuses its memory.
std::vector<std::uint8_t> copy_of(const tovrel::BgrxFrame& f) {
    // Packs the rows to width * 4 bytes, dropping padding the stride may add, so that two copies
    // compare equal whatever their strides.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(f.width) * f.height * 4);
    for (int y = 0; y < f.height; ++y)
        std::copy(f.data + static_cast<std::ptrdiff_t>(y) * f.stride,
                  f.data + static_cast<std::ptrdiff_t>(y) * f.stride + f.width * 4,
                  p.begin() + static_cast<std::ptrdiff_t>(y) * f.width * 4);
    return p;
}

// True if one span holds all rows from top up to, not including, bottom. A range shared between
// two adjoining spans does not count. Rows are relative to the captured monitor, as the callers
// pass them.
bool covers(const tovrel::ChangedRows& rows, int top, int bottom) {
    if (rows.all()) return true;
    for (const auto& s : rows.spans())
        if (s.top <= top && s.bottom >= bottom) return true;
    return false;
}

// Small drawings between captures: only the drawn rows are captured again, yet the kept
// picture always equals a capture made from nothing (the pointer drawn in both).
TEST(DamagedRows, CapturingOnlyThemEqualsCapturingWhole) {
    Screen screen("1920x1080x24");
    screen.quadrants(0, 0, 1920, 1080);
    screen.set_square_pointer(16, 0xffff, 0xffff, 0);
    screen.move_pointer(700, 500);
    const struct {
        const char* name;
        tovrel::Monitor shared;
    } monitors[] = {{"whole screen", {0, 0, 1920, 1080}}, {"a monitor away from the origin", {300, 200, 800, 600}}};
    for (const auto& mc : monitors) {
        SCOPED_TRACE(mc.name);
        // A new capture for each monitor has no kept picture yet, which is why its first capture
        // has to be whole. The rectangle is passed to capture() directly, so no primary monitor
        // needs to be set.
        auto kept = screen.platform().open_capture();
        kept->capture(mc.shared);
        EXPECT_TRUE(kept->changed_rows().all()) << "the first capture is whole";
        struct Rect {
            int x, y, w, h;
            unsigned long rgb;
        };
        // Rectangles are in desktop coordinates and stay on the screen from one case to the next,
        // so an area missed earlier would also show up in later comparisons.
        const struct {
            const char* name;
            std::vector<Rect> rects;
            bool pointer_moves;
        } drawings[] = {
            {"a small rectangle", {{400, 300, 30, 12, 0x123456}}, false},
            {"a line across the screen", {{0, 200, 1920, 1, 0xabcdef}}, false},
            {"two places far apart", {{350, 250, 10, 10, 0x00ff80}, {1000, 750, 8, 8, 0x406080}}, false},
            {"under the pointer while it moves", {{690, 490, 20, 20, 0x804020}}, true},
            {"at the screen's corners", {{0, 0, 5, 5, 0x102030}, {1910, 1070, 10, 10, 0x302010}}, false},
        };
        // A fixed seed keeps the pointer's target the same in every run.
        std::mt19937 rng(5);
        for (const auto& d : drawings) {
            SCOPED_TRACE(d.name);
            for (const Rect& r : d.rects) screen.fill(screen.root(), r.x, r.y, r.w, r.h, r.rgb);
            // The target has x from 500 to 699 and y from 400 to 599, which is inside both shared
            // areas. The rectangle of this case surrounds 700,500, where the pointer started.
            if (d.pointer_moves) screen.move_pointer(int(rng() % 200) + 500, int(rng() % 200) + 400);
            // This must hold even for the corner rectangles with the second monitor, although both
            // lie wholly outside it.
            ASSERT_TRUE(kept->changed_since_capture());
            const auto kept_pixels = copy_of(kept->capture(mc.shared));
            // Describes the capture made just above, so it is read before anything is captured
            // again through this object.
            const tovrel::ChangedRows rows = kept->changed_rows();
            EXPECT_FALSE(rows.all()) << "only the drawn rows";
            for (const Rect& r : d.rects) {
                // Turns desktop rows into monitor rows and clips them. With the monitor's top at
                // 200, the line at y 200 becomes rows 0 to 1, while the rectangle at y 0 clips to
                // 0 to 0 and is skipped below.
                const int top = std::clamp(r.y - mc.shared.top, 0, mc.shared.height);
                const int bottom = std::clamp(r.y + r.h - mc.shared.top, 0, mc.shared.height);
                // Rows must be reported only for a rectangle that overlaps the monitor sideways as
                // well as in height.
                if (r.x < mc.shared.left + mc.shared.width && r.x + r.w > mc.shared.left && top < bottom) {
                    EXPECT_TRUE(covers(rows, top, bottom)) << "rows " << top << " to " << bottom;
                }
            }
            // A newly opened capture has nothing to reuse, so its picture is the reference for the
            // one updated in parts.
            auto fresh = screen.platform().open_capture();
            EXPECT_EQ(kept_pixels, copy_of(fresh->capture(mc.shared)));
        }
    }
}

TEST(PointerRedraw, ANewPointerPictureShowsWithoutMoving) {
    Screen screen("1024x768x24");
    screen.fill(screen.root(), 0, 0, 1024, 768, 0x000000);
    screen.set_square_pointer(16, 0xffff, 0, 0);
    screen.move_pointer(400, 300);
    auto capture = screen.platform().open_capture();
    const tovrel::Monitor m = capture->monitor();
    capture->capture(m);
    tovrel::JpegEncoder encoder;
    // Three colours in turn, each different from the one before and the first different from the
    // red already captured, so a stale pointer cannot pass.
    for (const auto& [r, g, b] :
         {std::tuple{0, 0xffff, 0}, std::tuple{0, 0, 0xffff}, std::tuple{0xffff, 0xffff, 0xffff}}) {
        screen.set_square_pointer(16, static_cast<unsigned short>(r), static_cast<unsigned short>(g),
                                  static_cast<unsigned short>(b));
        const auto redrawn = capture->update_pointer();
        ASSERT_TRUE(redrawn) << "a new picture at the same place";
        // The shift turns a 16-bit cursor channel into the 8-bit one of the picture: 0xffff
        // becomes 255.
        expect_near(around(decode(encoder.encode(*redrawn, 90, 1024)), 400, 300), {r >> 8, g >> 8, b >> 8},
                    "the pointer");
        EXPECT_FALSE(capture->update_pointer()) << "nothing changed since";
        const tovrel::ChangedRows rows = capture->changed_rows();
        EXPECT_FALSE(rows.all());
        // The 16-pixel square reaches 8 rows either side of its hot spot, so rows 292 to 308 must
        // be reported. As all() is false, a real span has to cover them.
        EXPECT_TRUE(covers(rows, 300 - 8, 300 + 8));
    }
}

// A small change re-encodes the kept picture, scaled again only where it changed: the
// picture shows the change and keeps the rest.
TEST(ShareCapture, SmallChangesShowInTheWholePicture) {
    Screen screen("1920x1080x24");
    screen.quadrants(0, 0, 1920, 1080);
    tovrel::ShareCapture share(screen.platform().open_capture(), 90, 1280);
    expect_quadrants(decode(*share.next_jpeg()));
    const std::pair<int, int> places[] = {{100, 100}, {1500, 150}, {200, 800}, {1400, 850}};  // one per quadrant
    for (int i = 0; i < 4; ++i) {
        const auto [x, y] = places[i];
        // The black rectangles add up over the loop, so later pictures hold the earlier changes
        // too.
        screen.fill(screen.root(), x, y, 120, 90, 0x000000);
        const Picture p = decode(*share.next_jpeg());
        // Samples the middle of the 120x90 rectangle, scaled by 1280 / 1920 = 2/3: for 100,100 the
        // centre 160,145 lands at 106,96. The 17x17 sample fits well inside the 80x60 black area.
        expect_near(around(p, (x + 60) * 2 / 3, (y + 45) * 2 / 3, 8), {0, 0, 0}, "the change " + std::to_string(i));
        // This patch is about 576 to 671 by 324 to 377 on the desktop, and none of the four
        // rectangles touches it or the one checked next.
        expect_near(p.mean(0.3, 0.3, 0.35, 0.35), {255, 0, 0}, "unchanged top left");
        expect_near(p.mean(0.9, 0.9, 0.95, 0.95), {255, 255, 255}, "unchanged bottom right");
    }
}

TEST(X11Platform, FailsClearlyWithoutADisplay) {
    // The environment belongs to the whole process, but Screen passes its display name explicitly,
    // so tests using it do not depend on this variable.
    unsetenv("DISPLAY");
    try {
        tovrel::x11::open_platform();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no display: DISPLAY is not set");
    }
    // Now the variable is set but names no display that can be opened, so the failure comes from
    // connecting instead.
    setenv("DISPLAY", ":", 1);
    EXPECT_THROW(tovrel::x11::open_platform(), std::runtime_error);
    unsetenv("DISPLAY");
}

// Capture and input take the monitor from the one platform object, afresh, and keep it
// after the platform object is gone.
TEST(X11Platform, CaptureAndInputWorkOnTheMonitorItPicks) {
    Screen screen("1920x1080x24");
    auto capture = screen.platform().open_capture();
    auto input = screen.platform().open_input();
    EXPECT_EQ(capture->monitor(), (tovrel::Monitor{0, 0, 1920, 1080}));
    EXPECT_EQ(input->monitor(), capture->monitor());
    // Set after both objects were opened: each must look the monitor up when asked, not remember
    // the one it started with.
    screen.set_primary_monitor(300, 200, 800, 600);
    EXPECT_EQ(capture->monitor(), (tovrel::Monitor{300, 200, 800, 600}));
    EXPECT_EQ(input->monitor(), capture->monitor());
    // Destroys the platform while the server keeps running. From here on only capture and input
    // may be used, and they must not depend on the platform object.
    screen.take_platform().reset();
    EXPECT_EQ(input->monitor(), (tovrel::Monitor{300, 200, 800, 600}));
    const tovrel::BgrxFrame frame = capture->capture(capture->monitor());
    // The frame has the monitor's own size; scaling happens only when encoding.
    EXPECT_EQ(frame.width, 800);
    EXPECT_EQ(frame.height, 600);
}

TEST(JpegEncoder, HeightIsTruncatedAndEmptyPicturesAreRefused) {
    EXPECT_EQ(tovrel::JpegEncoder::scaled_height(1366, 768, 1280), 719);
    EXPECT_EQ(tovrel::JpegEncoder::scaled_height(1024, 768, 1280), 960);
    EXPECT_EQ(tovrel::JpegEncoder::scaled_height(3840, 2160, 1280), 720);
    // 1 * 1280 / 4000 truncates to a height of 0, which no picture can have.
    EXPECT_THROW(tovrel::JpegEncoder::scaled_height(4000, 1, 1280), std::invalid_argument);
    // A width of zero leaves no ratio to scale by, so it is refused instead of being divided by.
    EXPECT_THROW(tovrel::JpegEncoder::scaled_height(0, 768, 1280), std::invalid_argument);
}

}  // namespace
