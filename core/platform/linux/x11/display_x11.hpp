#pragma once
// Shared by the X11 facilities: a connection whose protocol errors become exceptions
// instead of ending the process, the choice of the first monitor, and the display as the
// platform object holds it.
#include <X11/Xlib.h>

#include <mutex>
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

// The display a platform object opened: its name, which every facility it hands out
// opens a connection of its own to (Xlib connections are for one thread, and capture,
// input and clipboard each run on their own), and one connection of the platform's for
// finding the monitor, which capture and input both take from here.
class Screen {
public:
    // As Connection: throws when there is no name or the display cannot be opened.
    explicit Screen(const std::string& name = "");

    const std::string& name() const { return name_; }
    // monitor() of the display, asked afresh; safe from any thread.
    Monitor monitor();

private:
    Connection conn_;
    std::string name_;
    std::mutex mu_;  // one thread at a time on conn_
};

}  // namespace tovrel::x11
