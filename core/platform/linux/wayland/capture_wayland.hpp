#pragma once
// Screen capture from the session's PipeWire stream.
#include <memory>

#include "core/platform/capture.hpp"
#include "core/platform/linux/wayland/desktop_session.hpp"

namespace tovrel::wayland {

// Throws std::runtime_error when the stream cannot be reached.
std::unique_ptr<ScreenCapture> open_capture(std::shared_ptr<DesktopSession> session);

}  // namespace tovrel::wayland
