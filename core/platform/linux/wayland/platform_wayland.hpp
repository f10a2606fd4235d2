#pragma once
// The Wayland platform: a remote-desktop session with the compositor, made when a facility
// is first wanted and shared by capture, input and clipboard while any of them is open.
#include <memory>
#include <string>

#include "core/platform/platform.hpp"

namespace tovrel::wayland {

// Where sessions come from: mutter's own API (GNOME, no approval asked of the desktop: the
// program's own acceptance of a viewer is the consent), the desktop portal (its user
// approves every session), or the first of those two the session bus has.
enum class SessionKind { any, mutter, portal };

// Throws std::runtime_error when the session bus has no such service.
std::unique_ptr<Platform> open_platform(const std::string& bus_address = "", SessionKind kind = SessionKind::any);

}  // namespace tovrel::wayland
