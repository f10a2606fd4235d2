#pragma once
// Protocol errors of a test's own X requests fail the test instead of ending the process.
#include <gtest/gtest.h>  // before Xlib, whose None macro it would trip over

#include <X11/Xlib.h>

namespace tovrel::test {

inline int fail_on_x_error(Display* display, XErrorEvent* event) {
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    ADD_FAILURE() << "X error: " << text << " (request " << int(event->request_code) << "." << int(event->minor_code)
                  << ")";
    return 0;
}

// Installed once per test program, before any test opens a display.
inline const auto previous_x_error_handler = XSetErrorHandler(fail_on_x_error);

}  // namespace tovrel::test
