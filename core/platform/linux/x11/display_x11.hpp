#pragma once
// Shared by the X11 capture and input code: one connection whose protocol errors become
// exceptions instead of ending the process, and the choice of the first monitor.
#include <X11/Xlib.h>

#include <string>

#include "core/platform/capture.hpp"

namespace tovrel::x11 {

class Connection {
public:
    // Opens the display named `name`, or by $DISPLAY when that is empty; throws when
    // there is no name or the display cannot be opened.
    explicit Connection(const std::string& name = "");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // Waits until the server has handled every request so far and throws the first
    // error it reported since the last check, prefixed with `what`.
    void check(const char* what);

    // The first error reported since the last check or take, or "" (no round trip).
    std::string take_error();

private:
    Display* display_ = nullptr;
};

// The primary monitor, else the first active one, else the whole screen.
Monitor first_monitor(Display* display);

}  // namespace tovrel::x11
