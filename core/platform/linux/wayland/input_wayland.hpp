#pragma once
// Input injection through the session's virtual pointer and keyboard.
#include <memory>

#include "core/platform/input_backend.hpp"
#include "core/platform/linux/wayland/desktop_session.hpp"

namespace tovrel::wayland {

std::unique_ptr<InputBackend> open_input(std::shared_ptr<DesktopSession> session);

}  // namespace tovrel::wayland
