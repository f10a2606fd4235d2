#pragma once
// Screen capture on X11 (XShm, XDamage, the XFixes pointer drawn in), on a connection of
// its own to the platform's display.
#include <memory>

#include "core/platform/capture.hpp"

namespace tovrel::x11 {

class Screen;

// Throws when the display cannot be opened again.
std::unique_ptr<ScreenCapture> open_capture(std::shared_ptr<Screen> screen);

}  // namespace tovrel::x11
