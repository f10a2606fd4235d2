#pragma once
// The X11 clipboard: the CLIPBOARD selection (PRIMARY is left alone), watched through
// XFixes and owned to serve our text, on a connection and a thread of its own.
#include <memory>
#include <string>

#include "core/platform/clipboard.hpp"

namespace tovrel::x11 {

// `display` names the X display; empty means $DISPLAY. Throws when it cannot be opened
// or lacks XFixes.
std::unique_ptr<Clipboard> open_clipboard(const std::string& display, ClipboardChanged on_change);

}  // namespace tovrel::x11
