#pragma once
// The desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop with
// ScreenCast): the desktop asks its user to approve each session. This portal version
// cannot keep a remote-desktop session between runs, so every session is one approval.
#include <chrono>
#include <memory>
#include <string>

#include "core/platform/linux/wayland/desktop_session.hpp"

namespace tovrel::wayland {

// Starts a session of one monitor with keyboard and pointer on the bus at `bus_address`
// (empty: the user's). Throws std::runtime_error when the user refuses, the portal fails or
// `approval_limit` passes before the user answers.
std::shared_ptr<DesktopSession> open_portal_session(const std::string& bus_address = "",
                                                    std::chrono::milliseconds approval_limit = std::chrono::minutes(2));

// True when the portal with its RemoteDesktop interface is on the session bus.
bool portal_remote_desktop_available(const std::string& bus_address = "");

}  // namespace tovrel::wayland
