#include "core/platform/linux/x11/display_x11.hpp"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tovrel::x11 {
namespace {

struct Recorded {
    unsigned char error_code = 0;
    unsigned char request_code = 0;
    unsigned char minor_code = 0;
    bool seen = false;
};

// Xlib has one error handler per process; it ends the process by default. Ours records
// errors on our own connections and hands every other display's errors to whoever
// handled them before (a toolkit in the same process, or Xlib's default).
std::mutex watched_mutex;
std::map<Display*, Recorded> watched;
XErrorHandler previous_handler = nullptr;
std::once_flag handler_installed;

int record_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(watched_mutex);
        auto it = watched.find(display);
        if (it != watched.end()) {
            if (!it->second.seen) it->second = {event->error_code, event->request_code, event->minor_code, true};
            return 0;
        }
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

}  // namespace

Connection::Connection(const std::string& given) {
    const char* name = given.empty() ? std::getenv("DISPLAY") : given.c_str();
    if (!name || !*name) throw std::runtime_error("no display: DISPLAY is not set");
    std::call_once(handler_installed, [] { previous_handler = XSetErrorHandler(record_error); });
    display_ = XOpenDisplay(name);
    if (!display_) throw std::runtime_error(std::string("cannot open display ") + name);
    std::lock_guard lock(watched_mutex);
    watched[display_] = {};
}

Connection::~Connection() {
    XCloseDisplay(display_);
    std::lock_guard lock(watched_mutex);
    watched.erase(display_);
}

std::string Connection::take_error() {
    Recorded error;
    {
        std::lock_guard lock(watched_mutex);
        auto& slot = watched[display_];
        error = slot;
        slot = {};
    }
    if (!error.seen) return {};
    char text[160] = {};
    XGetErrorText(display_, error.error_code, text, sizeof text);
    return std::string(text) + " (request " + std::to_string(error.request_code) + "." +
           std::to_string(error.minor_code) + ")";
}

void Connection::check(const char* what) {
    XSync(display_, False);
    std::string error = take_error();
    if (!error.empty()) throw std::runtime_error(std::string(what) + ": X error " + error);
}

Screen::Screen(const std::string& name) : conn_(name), name_(DisplayString(conn_.get())) {}

Monitor Screen::monitor() {
    std::lock_guard lock(mu_);
    return first_monitor(conn_.get());
}

Monitor first_monitor(Display* display) {
    Window root = DefaultRootWindow(display);
    Monitor whole{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        major * 100 + minor < 105)
        return whole;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (!monitors) return whole;
    Monitor chosen = whole;
    int pick = -1;
    for (int i = 0; i < count && pick < 0; ++i)
        if (monitors[i].primary) pick = i;
    if (pick < 0 && count > 0) pick = 0;
    if (pick >= 0) chosen = {monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
    XRRFreeMonitors(monitors);
    return chosen;
}

}  // namespace tovrel::x11
