#pragma once
// Another program on a test's X display, as far as CLIPBOARD goes: an owner that serves a
// text (in one property, or in INCR pieces of a chosen size) from its own connection and
// thread, and a reader that pastes with a bound on the wait.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovrel::test {

class XClipboardOwner {
public:
    // Owns `selection` (CLIPBOARD unless named) on `display` with `text` until it goes or
    // another client takes it; `piece` > 0 serves texts longer than that in INCR pieces.
    XClipboardOwner(const std::string& display, std::string text, std::size_t piece = 0,
                    const char* selection = "CLIPBOARD")
        : text_(std::move(text)), piece_(piece) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        selection_ = XInternAtom(d_, selection, False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        incr_ = XInternAtom(d_, "INCR", False);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, selection_, win_, CurrentTime);
        if (XGetSelectionOwner(d_, selection_) != win_) throw std::runtime_error("cannot own the selection");
        XSync(d_, False);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~XClipboardOwner() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
        thread_.join();
        close(stop_);
        XCloseDisplay(d_);
    }
    XClipboardOwner(const XClipboardOwner&) = delete;
    XClipboardOwner& operator=(const XClipboardOwner&) = delete;

    bool owns() const { return owns_; }
    // Waits until the whole text has been handed to a reader; false when `limit` passed.
    bool wait_served(std::chrono::milliseconds limit) const {
        for (const auto end = std::chrono::steady_clock::now() + limit; served_ < text_.size();) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void serve() {
        for (;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == SelectionRequest) answer(e.xselectionrequest);
                if (e.type == SelectionClear) owns_ = false;
                if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && e.xproperty.window == incr_to_ &&
                    e.xproperty.atom == incr_prop_)
                    next_piece();
            }
            XFlush(d_);
            pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_, POLLIN, 0}};
            poll(fds, 2, 20);  // a short nap: an event already read into Xlib's queue is never missed
            if (fds[1].revents) return;
        }
    }
    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent reply{SelectionNotify, 0, True, r.display, r.requestor, r.selection, r.target, None, r.time};
        const Atom into = r.property != None ? r.property : r.target;
        if (r.target == targets_) {
            const Atom offered[] = {targets_, utf8_};
            XChangeProperty(d_, r.requestor, into, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.property = into;
        } else if (r.target == utf8_ && (piece_ == 0 || text_.size() <= piece_)) {
            XChangeProperty(d_, r.requestor, into, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            reply.property = into;
            served_pending_ = text_.size();
        } else if (r.target == utf8_) {
            XSelectInput(d_, r.requestor, PropertyChangeMask);
            const long size = static_cast<long>(text_.size());
            XChangeProperty(d_, r.requestor, into, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            incr_to_ = r.requestor;
            incr_prop_ = into;
            sent_ = 0;
            reply.property = into;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        // At the server before the text counts as served: a test may let the next owner
        // take the selection then, and its answer must not overtake this one.
        XSync(d_, False);
        served_ = served_pending_;
    }
    // The reader deleted the last piece: the next one, and an empty one at the end.
    void next_piece() {
        const std::size_t n = std::min(piece_, text_.size() - sent_);
        XChangeProperty(d_, incr_to_, incr_prop_, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + sent_), static_cast<int>(n));
        sent_ += n;
        XSync(d_, False);
        if (n == 0) {  // handed over only with the empty piece that ends it
            incr_to_ = None;
            served_ = sent_;
        }
    }

    std::string text_;
    std::size_t piece_;
    Display* d_ = nullptr;
    Atom selection_ = None, utf8_ = None, targets_ = None, incr_ = None;
    Window win_ = None;
    Window incr_to_ = None;
    Atom incr_prop_ = None;
    std::size_t sent_ = 0;
    std::atomic<bool> owns_{true};
    std::size_t served_pending_ = 0;
    std::atomic<std::size_t> served_{0};
    int stop_ = -1;
    std::thread thread_;
};

// CLIPBOARD's text as another program pastes it: none when there is no owner or it
// refuses UTF8_STRING. Throws when no answer comes within `limit`. `target` may name
// another target (e.g. "TARGETS", answered as the atom names joined by spaces).
inline std::optional<std::string> paste_clipboard(const std::string& display, std::chrono::milliseconds limit,
                                                  const char* target = "UTF8_STRING") {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    struct Closer {
        Display* d;
        ~Closer() { XCloseDisplay(d); }
    } closer{d};
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom wanted = XInternAtom(d, target, False);
    const Atom into = XInternAtom(d, "TEST_PASTE", False);
    if (XGetSelectionOwner(d, clipboard) == None) return std::nullopt;
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, clipboard, wanted, into, win, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + limit;
    XEvent e;
    while (!XCheckTypedWindowEvent(d, win, SelectionNotify, &e)) {
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("no answer to a paste on " + display + " within " + std::to_string(limit.count()) +
                                     " ms");
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    if (e.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, win, into, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
    std::string text;
    if (data && format == 8) text.assign(reinterpret_cast<const char*>(data), items);
    if (data && format == 32 && type == XA_ATOM) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < items; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            text += (i ? " " : "") + std::string(name ? name : "?");
            if (name) XFree(name);
        }
    }
    if (data) XFree(data);
    return text;
}

}  // namespace tovrel::test
