// CLIPBOARD on X11. Reading: when another client takes the selection, XFixes tells us and
// we ask for UTF8_STRING into a property of our own window, taking large answers piece by
// piece (INCR) up to the cap. Serving: while we own it, TARGETS and UTF8_STRING in one
// property change; a text above the server's request size is refused rather than sent in
// pieces. All X calls happen on the clipboard's thread; set_text only hands it the text.
#include "core/platform/linux/x11/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/platform/common/utf8_check.hpp"
#include "core/platform/linux/x11/display_x11.hpp"

namespace tovrel::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// An owner that stops answering in the middle of a transfer is given up after this.
constexpr auto transfer_patience = std::chrono::seconds(3);

class X11Clipboard : public Clipboard {
public:
    X11Clipboard(const std::string& display, ClipboardChanged on_change)
        : conn_(display), on_change_(std::move(on_change)) {
        Display* d = conn_.get();
        int error_base = 0;
        if (!XFixesQueryExtension(d, &fixes_event_base_, &error_base))
            throw std::runtime_error("clipboard: the X server lacks XFixes");
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        utf8_ = XInternAtom(d, "UTF8_STRING", False);
        targets_ = XInternAtom(d, "TARGETS", False);
        incr_ = XInternAtom(d, "INCR", False);
        for (std::size_t i = 0; i < landings_.size(); ++i)
            landings_[i] = XInternAtom(d, ("TOVREL_CLIPBOARD_" + std::to_string(i)).c_str(), False);
        landing_ = landings_[0];
        clock_ = XInternAtom(d, "TOVREL_CLOCK", False);
        window_ = XCreateSimpleWindow(d, conn_.root(), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d, window_, PropertyChangeMask);
        XFixesSelectSelectionInput(d, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
        conn_.check("clipboard");
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw std::runtime_error("clipboard: eventfd failed");
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        close(wake_);
        XDestroyWindow(conn_.get(), window_);
    }

    void set_text(std::string text) override {
        if (text.size() > max_clipboard_text_bytes || !is_utf8(text)) return;
        {
            std::lock_guard lock(mu_);
            to_set_ = std::move(text);
        }
        wake();
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_, &one, sizeof one);
    }

    void run() {
        try {
            for (;;) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = read(wake_, &count, sizeof count);
                std::optional<std::string> text;
                {
                    std::lock_guard lock(mu_);
                    if (stopping_) return;
                    text.swap(to_set_);
                }
                if (text) own(std::move(*text));
                while (XPending(conn_.get())) {
                    XEvent e;
                    XNextEvent(conn_.get(), &e);
                    handle(e);
                }
                give_up_stalled_transfer();
                wait_for_work();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "clipboard err: %s\n", e.what());
        }
    }

    // Waits for the server or set_text. poll() sees only the socket: an event that Xlib has
    // already read (any call may read, XFlush included) would wait there unseen, stalling a
    // transfer until something else arrives. XPending sends our requests and takes in what
    // has come; only with nothing queued is it safe to sleep on the socket.
    void wait_for_work() {
        if (XPending(conn_.get()) > 0) return;
        pollfd fds[2] = {{ConnectionNumber(conn_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
        int timeout_ms = -1;
        if (transfer_) timeout_ms = 500;  // to notice a stalled owner
        poll(fds, 2, timeout_ms);
    }

    void handle(const XEvent& e) {
        if (e.type == fixes_event_base_ + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            // Our own ownership is the peer's text coming in: it must not go back out.
            if (n.selection == clipboard_ && n.owner != None && n.owner != window_) ask_owner(n.selection_timestamp);
        } else if (e.type == SelectionNotify) {
            if (e.xselection.selection == clipboard_) take_answer(e.xselection);
        } else if (e.type == PropertyNotify) {
            if (e.xproperty.window == window_ && e.xproperty.atom == landing_ &&
                e.xproperty.state == PropertyNewValue && transfer_)
                take_piece();
        } else if (e.type == SelectionRequest) {
            serve(e.xselectionrequest);
        } else if (e.type == SelectionClear) {
            if (e.xselectionclear.selection == clipboard_) owned_.reset();
        }
    }

    // ---- reading another client's text ----

    // Each request lands in the next of a few properties: an owner we stopped listening to
    // may go on writing pieces into the last one, and must not overwrite the next answer.
    void ask_owner(Time when) {
        transfer_.reset();
        landing_ = landings_[++requests_ % landings_.size()];
        XDeleteProperty(conn_.get(), window_, landing_);
        XConvertSelection(conn_.get(), clipboard_, utf8_, landing_, window_, when);
    }

    struct Property {
        Atom type = None;
        int format = 0;
        std::string bytes;
        bool whole = true;  // false: more than the cap was there
    };

    // Reads and deletes our landing property, at most the cap plus one piece.
    Property read_landing() {
        Property p;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const long most = static_cast<long>(max_clipboard_text_bytes / 4 + 1);
        if (XGetWindowProperty(conn_.get(), window_, landing_, 0, most, False, AnyPropertyType, &p.type, &p.format,
                               &items, &after, &data) != Success)
            return {};
        if (data) {
            if (p.format == 8) p.bytes.assign(reinterpret_cast<const char*>(data), items);
            XFree(data);
        }
        p.whole = after == 0;
        XDeleteProperty(conn_.get(), window_, landing_);
        return p;
    }

    void take_answer(const XSelectionEvent& answer) {
        if (answer.property != landing_) return;  // no text, or the answer to an older request
        Property p = read_landing();
        if (p.type == incr_) {
            // Deleting the property asked for the first piece.
            transfer_ = Transfer{{}, Clock::now()};
        } else if (p.type == utf8_ && p.format == 8 && p.whole) {
            report(std::move(p.bytes));
        }
    }

    void take_piece() {
        Property p = read_landing();
        if (p.type != utf8_ || p.format != 8 || !p.whole) {
            transfer_.reset();
            return;
        }
        if (p.bytes.empty()) {  // the last, empty piece
            std::string text = std::move(transfer_->text);
            transfer_.reset();
            report(std::move(text));
            return;
        }
        transfer_->text += p.bytes;
        transfer_->last_piece = Clock::now();
        if (transfer_->text.size() > max_clipboard_text_bytes) transfer_.reset();  // the owner stalls; fine
    }

    void give_up_stalled_transfer() {
        if (transfer_ && Clock::now() - transfer_->last_piece > transfer_patience) transfer_.reset();
    }

    void report(std::string text) {
        if (text.size() > max_clipboard_text_bytes || !is_utf8(text)) return;
        try {
            on_change_(std::move(text));
        } catch (...) {
        }
    }

    // ---- serving our text ----

    void own(std::string text) {
        transfer_.reset();
        owned_ = std::move(text);
        XSetSelectionOwner(conn_.get(), clipboard_, window_, server_time());
        if (XGetSelectionOwner(conn_.get(), clipboard_) != window_) owned_.reset();
    }

    // The server's time now, from a property change on our own window.
    Time server_time() {
        Display* d = conn_.get();
        const unsigned char nothing = 0;
        XChangeProperty(d, window_, clock_, utf8_, 8, PropModeAppend, &nothing, 0);
        for (;;) {
            XEvent e;
            XWindowEvent(d, window_, PropertyChangeMask, &e);
            if (e.xproperty.atom == clock_) return e.xproperty.time;
        }
    }

    std::size_t largest_property_bytes() const {
        long units = XExtendedMaxRequestSize(conn_.get());
        if (units == 0) units = XMaxRequestSize(conn_.get());
        return static_cast<std::size_t>(units) * 4 - 256;  // room for the request's own fields
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom into = req.property != None ? req.property : req.target;  // old clients name no property
        if (owned_ && req.selection == clipboard_) {
            Display* d = conn_.get();
            if (req.target == targets_) {
                const Atom offered[] = {targets_, utf8_};
                XChangeProperty(d, req.requestor, into, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
                reply.property = into;
            } else if (req.target == utf8_ && owned_->size() <= largest_property_bytes()) {
                const std::string& text = *owned_;
                XChangeProperty(d, req.requestor, into, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                reply.property = into;
            }
        }
        XSendEvent(conn_.get(), req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XSync(conn_.get(), False);
        conn_.take_error();  // a requestor that went away meanwhile is no fault of ours
    }

    struct Transfer {
        std::string text;
        Clock::time_point last_piece;
    };

    Connection conn_;
    ClipboardChanged on_change_;
    int fixes_event_base_ = 0;
    Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, clock_ = None;
    std::array<Atom, 4> landings_{};
    Atom landing_ = None;  // where the answer to the latest request lands
    std::uint64_t requests_ = 0;
    Window window_ = None;
    int wake_ = -1;

    std::mutex mu_;  // guards the two below
    std::optional<std::string> to_set_;
    bool stopping_ = false;

    // the clipboard thread's own
    std::optional<std::string> owned_;  // what we serve while we own CLIPBOARD
    std::optional<Transfer> transfer_;  // an INCR transfer under way
    std::thread thread_;                // last: starts once the rest is ready
};

}  // namespace

std::unique_ptr<Clipboard> open_clipboard(const std::string& display, ClipboardChanged on_change) {
    return std::make_unique<X11Clipboard>(display, std::move(on_change));
}

}  // namespace tovrel::x11
