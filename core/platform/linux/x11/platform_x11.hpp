#pragma once
// The X11 platform: one X display, its first monitor, and the capture, input and
// clipboard facilities on it.
#include <memory>
#include <string>

#include "core/platform/platform.hpp"

namespace tovrel::x11 {

// Opens the display named `display`, or by $DISPLAY when that is empty. Throws
// std::runtime_error when there is no name ("no display: DISPLAY is not set") or the
// display cannot be opened ("cannot open display NAME").
std::unique_ptr<Platform> open_platform(const std::string& display = "");

}  // namespace tovrel::x11
