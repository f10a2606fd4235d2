#pragma once
// The clipboard through the session's selection calls, where the compositor offers them.
#include <memory>

#include "core/platform/clipboard.hpp"
#include "core/platform/linux/wayland/desktop_session.hpp"

namespace tovrel::wayland {

// Throws std::runtime_error when the compositor's session has no clipboard.
std::unique_ptr<Clipboard> open_clipboard(std::shared_ptr<DesktopSession> session, ClipboardChanged on_change);

}  // namespace tovrel::wayland
