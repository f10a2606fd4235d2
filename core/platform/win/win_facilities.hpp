#pragma once
// The Windows back end's facilities, each in its own file.
#include <memory>

#include "core/platform/platform.hpp"

namespace tovrel::win {

// DXGI desktop duplication when it works, else GDI; says on stderr which it took.
std::unique_ptr<ScreenCapture> open_screen_capture();
// GDI alone (BitBlt from the screen, the pointer drawn in).
std::unique_ptr<ScreenCapture> open_gdi_capture();
std::unique_ptr<InputBackend> open_send_input();
std::unique_ptr<Clipboard> open_win32_clipboard(ClipboardChanged on_change);

}  // namespace tovrel::win
