#include "core/platform/linux/wayland/clipboard_wayland.hpp"

#include <stdexcept>

namespace tovrel::wayland {

std::unique_ptr<Clipboard> open_clipboard(std::shared_ptr<DesktopSession> session, ClipboardChanged) {
    if (!session->clipboard_available()) throw std::runtime_error("the compositor offers no clipboard");
    throw std::runtime_error("the Wayland clipboard is not built yet");
}

}  // namespace tovrel::wayland
