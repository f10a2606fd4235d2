// Screen capture on X11: MIT-SHM into one reused segment (plain GetImage where shared
// memory cannot be attached, e.g. a remote display), DAMAGE for change detection and for
// the rows worth capturing again (the rest of the kept picture is still current), and the
// pointer from XFIXES drawn in (the server leaves it out of captured pixels), its picture
// fetched only when the server says it changed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/platform/common/pointer_overlay.hpp"
#include "core/platform/linux/x11/capture_x11.hpp"
#include "core/platform/linux/x11/display_x11.hpp"

namespace tovrel {
namespace {

void check_pixel_format(const XImage* image) {
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->green_mask != 0xff00 || image->blue_mask != 0xff)
        throw std::runtime_error("capture: unsupported pixel format (depth " + std::to_string(image->depth) + ", " +
                                 std::to_string(image->bits_per_pixel) + " bits per pixel)");
}

// The pointer's picture as the server shows it now, its place included; empty when it
// cannot tell. Xlib hands each pixel in an unsigned long (64 bits here), of which the low
// 32 are 0xAARRGGBB.
PointerImage fetch_pointer(Display* d) {
    PointerImage p;
    XFixesCursorImage* c = XFixesGetCursorImage(d);
    if (!c) return p;
    p.x = c->x, p.y = c->y, p.hot_x = c->xhot, p.hot_y = c->yhot;
    p.width = c->width, p.height = c->height, p.serial = c->cursor_serial;
    p.argb.resize(static_cast<std::size_t>(p.width) * p.height);
    for (std::size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = static_cast<std::uint32_t>(c->pixels[i]);
    XFree(c);
    return p;
}

// More separate bands than this are captured as one span from the first to the last:
// each band is a round trip to the server.
constexpr std::size_t most_bands = 8;
// Bands closer than this are captured together.
constexpr int band_gap = 32;

class X11Capture final : public ScreenCapture {
public:
    explicit X11Capture(std::shared_ptr<x11::Screen> screen) : screen_(std::move(screen)), conn_(screen_->name()) {
        Display* d = conn_.get();
        use_shm_ = XShmQueryExtension(d);
        int error_base = 0;
        with_fixes_ = XFixesQueryExtension(d, &fixes_event_, &error_base);
        if (with_fixes_ && XDamageQueryExtension(d, &damage_event_, &error_base)) {
            damage_ = XDamageCreate(d, conn_.root(), XDamageReportNonEmpty);
            damaged_ = XFixesCreateRegion(d, nullptr, 0);
            XSync(d, False);
            if (!conn_.take_error().empty()) forget_damage();  // then every frame counts as changed
        }
        if (with_fixes_) {
            // The pointer's picture is fetched again only when it changes; its place is cheap.
            XFixesSelectCursorInput(d, conn_.root(), XFixesDisplayCursorNotifyMask);
            XSync(d, False);
            if (!conn_.take_error().empty()) with_fixes_ = false;
        }
    }

    ~X11Capture() override {
        release_shm();
        if (plain_image_) XDestroyImage(plain_image_);
        forget_damage();
    }

    Monitor monitor() override { return screen_->monitor(); }

    BgrxFrame capture(const Monitor& m) override {
        if (m.width <= 0 || m.height <= 0) throw std::runtime_error("capture: empty monitor");
        changed_.clear();
        const bool kept = image_ && image_ == shm_image_ && m == monitor_;
        image_ = nullptr;
        ChangedRows bands = take_damage(m);
        if (!kept) bands = ChangedRows::everything();
        if (kept) {
            overlay_.erase(pixels(shm_image_), shm_image_->bytes_per_line);  // the kept pixels as captured
            changed_.add(pointer_rows_);
        }
        XImage* image = use_shm_ ? capture_shm(m, bands) : nullptr;
        if (!image) {
            image = capture_plain(m);
            bands = ChangedRows::everything();
        }
        image_ = image;
        monitor_ = m;
        changed_.add(bands);
        overlay_.forget();
        pointer_ = {};
        pointer_rows_ = {};
        draw_pointer(pointer_now());
        return frame();
    }

    ChangedRows changed_rows() const override { return changed_; }

    std::optional<BgrxFrame> update_pointer() override {
        if (!image_ || !with_fixes_) return std::nullopt;
        PointerImage now = pointer_now();
        if (now.same_look_and_place(pointer_)) return std::nullopt;
        overlay_.erase(pixels(image_), image_->bytes_per_line);
        changed_.clear();
        changed_.add(pointer_rows_);
        draw_pointer(std::move(now));
        return frame();
    }

    bool changed_since_capture() override {
        if (!damage_) return true;
        query_pointer();  // its round trip brings in the events for everything drawn before now
        return dirty_;
    }

private:
    static std::uint8_t* pixels(const XImage* image) { return reinterpret_cast<std::uint8_t*>(image->data); }
    BgrxFrame frame() const { return {image_->width, image_->height, image_->bytes_per_line, pixels(image_)}; }

    void forget_damage() {
        if (damage_) XDamageDestroy(conn_.get(), damage_);
        if (damaged_) XFixesDestroyRegion(conn_.get(), damaged_);
        damage_ = 0;
        damaged_ = 0;
    }

    // Handles the events that have come in: drawing on the screen, a new pointer picture.
    void take_events() {
        Display* d = conn_.get();
        while (XEventsQueued(d, QueuedAlready)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == damage_event_ + XDamageNotify && event.xany.serial >= damage_mark_) dirty_ = true;
            if (with_fixes_ && event.type == fixes_event_ + XFixesCursorNotify) cursor_stale_ = true;
        }
    }

    // The rows of `m` drawn on since the last capture, in bands worth a request each;
    // everything when there is no damage tracking. Starts the next round of tracking.
    ChangedRows take_damage(const Monitor& m) {
        if (!damage_) return ChangedRows::everything();
        Display* d = conn_.get();
        // Damage events carry the serial of our last request the server had handled:
        // those at or after this subtract tell of drawing the picture may have missed.
        damage_mark_ = NextRequest(d);
        XDamageSubtract(d, damage_, None, damaged_);
        dirty_ = false;
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(d, damaged_, &count);
        ChangedRows rows;
        for (int i = 0; i < count; ++i) {
            const int top = std::max(rects[i].y - m.top - band_gap / 2, 0);
            const int bottom = std::min(rects[i].y + rects[i].height - m.top + band_gap / 2, m.height);
            const int left = rects[i].x - m.left, right = rects[i].x + rects[i].width - m.left;
            if (right > 0 && left < m.width) rows.add({top, bottom});
        }
        if (rects) XFree(rects);
        if (rows.spans().size() > most_bands) {
            const RowSpan all{rows.spans().front().top, rows.spans().back().bottom};
            rows.clear();
            rows.add(all);
        }
        return rows;
    }

    // Where the pointer is, kept for the frame about to be made; handles the events that
    // came in with the answer.
    void query_pointer() {
        Window root = None, child = None;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        place_.on_screen = XQueryPointer(conn_.get(), conn_.root(), &root, &child, &place_.x, &place_.y, &wx, &wy,
                                         &mask);
        place_.fresh = true;
        take_events();
    }

    // The pointer now: its place from a short query (the one that just checked for
    // drawing, when there was one), its picture fetched again only when the server said
    // it changed.
    PointerImage pointer_now() {
        if (!with_fixes_) return {};
        if (!place_.fresh) query_pointer();
        place_.fresh = false;
        take_events();
        if (cursor_stale_ || !cursor_known_) {
            cursor_ = fetch_pointer(conn_.get());
            cursor_stale_ = false;
            cursor_known_ = true;
            return place_.on_screen ? cursor_ : PointerImage{};
        }
        if (!place_.on_screen) return {};
        PointerImage p = cursor_;
        p.x = place_.x, p.y = place_.y;
        return p;
    }

    void draw_pointer(PointerImage now) {
        pointer_ = std::move(now);
        overlay_.draw(pixels(image_), image_->bytes_per_line, monitor_, pointer_);
        pointer_rows_ = overlay_.covered_rows();
        changed_.add(pointer_rows_);
    }

    XImage* capture_shm(const Monitor& m, ChangedRows& bands) {
        if (!shm_image_ || shm_image_->width != m.width || shm_image_->height != m.height) {
            release_shm();
            bands = ChangedRows::everything();
            if (!attach_shm(m.width, m.height)) {
                use_shm_ = false;
                return nullptr;
            }
        }
        if (bands.all()) {
            get_shm_rows(m, {0, m.height});
        } else {
            for (const RowSpan& s : bands.spans()) get_shm_rows(m, s);
        }
        return shm_image_;
    }

    // Rows of the monitor into their place in the shared segment.
    void get_shm_rows(const Monitor& m, RowSpan rows) {
        XImage band = *shm_image_;
        band.height = rows.bottom - rows.top;
        band.data += static_cast<std::ptrdiff_t>(rows.top) * shm_image_->bytes_per_line;
        if (!XShmGetImage(conn_.get(), conn_.root(), &band, m.left, m.top + rows.top, AllPlanes)) {
            std::string error = conn_.take_error();
            throw std::runtime_error("capture failed" + (error.empty() ? std::string() : ": X error " + error));
        }
    }

    // False when shared memory cannot be used with this server.
    bool attach_shm(int width, int height) {
        Display* d = conn_.get();
        int screen = DefaultScreen(d);
        XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm_,
                                        width, height);
        if (!image) return false;
        check_pixel_format_or_destroy(image);
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            XDestroyImage(image);
            return false;
        }
        void* address = shmat(shm_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            return false;
        }
        shm_.shmaddr = image->data = static_cast<char*>(address);
        shm_.readOnly = False;
        bool attached = XShmAttach(d, &shm_);
        XSync(d, False);
        if (!conn_.take_error().empty()) attached = false;  // typically BadAccess: not a local server
        shmctl(shm_.shmid, IPC_RMID, nullptr);              // goes away once both sides detach
        if (!attached) {
            shmdt(shm_.shmaddr);
            XDestroyImage(image);
            return false;
        }
        shm_image_ = image;
        return true;
    }

    void check_pixel_format_or_destroy(XImage* image) {
        try {
            check_pixel_format(image);
        } catch (...) {
            XDestroyImage(image);
            throw;
        }
    }

    void release_shm() {
        if (!shm_image_) return;
        image_ = nullptr;
        XShmDetach(conn_.get(), &shm_);
        XSync(conn_.get(), False);
        XDestroyImage(shm_image_);  // frees the structure only; the pixels are the segment
        shmdt(shm_.shmaddr);
        shm_image_ = nullptr;
    }

    XImage* capture_plain(const Monitor& m) {
        image_ = nullptr;
        if (plain_image_) XDestroyImage(plain_image_);
        plain_image_ = XGetImage(conn_.get(), conn_.root(), m.left, m.top, static_cast<unsigned>(m.width),
                                 static_cast<unsigned>(m.height), AllPlanes, ZPixmap);
        if (!plain_image_) {
            std::string error = conn_.take_error();
            throw std::runtime_error("capture failed" + (error.empty() ? std::string() : ": X error " + error));
        }
        check_pixel_format(plain_image_);
        return plain_image_;
    }

    std::shared_ptr<x11::Screen> screen_;
    x11::Connection conn_;
    bool use_shm_ = false;
    XShmSegmentInfo shm_{};
    XImage* shm_image_ = nullptr;
    XImage* plain_image_ = nullptr;
    bool with_fixes_ = false;
    int fixes_event_ = 0;
    Damage damage_ = 0;
    XserverRegion damaged_ = 0;  // where the last round of tracking saw drawing
    int damage_event_ = 0;
    unsigned long damage_mark_ = 0;
    bool dirty_ = true;
    // The pointer's picture as last fetched, and whether the server has changed it since.
    PointerImage cursor_;
    bool cursor_known_ = false, cursor_stale_ = false;
    struct {
        bool on_screen = false;
        int x = 0, y = 0;
        bool fresh = false;  // asked for since the last frame was made
    } place_;
    // The last capture (one of the two images above), the pointer drawn into it, and the
    // rows the last capture or pointer redraw changed.
    XImage* image_ = nullptr;
    Monitor monitor_;
    PointerImage pointer_;
    RowSpan pointer_rows_;
    PointerOverlay overlay_;
    ChangedRows changed_;
};

}  // namespace

namespace x11 {

std::unique_ptr<ScreenCapture> open_capture(std::shared_ptr<Screen> screen) {
    return std::make_unique<X11Capture>(std::move(screen));
}

}  // namespace x11
}  // namespace tovrel
