#pragma once
// Mutter's own remote-desktop and screen-cast API (org.gnome.Mutter.RemoteDesktop and
// .ScreenCast) over a private D-Bus connection of the session's own: the compositor ends the
// session when that connection goes, so a crashed program leaves nothing behind.
#include <memory>
#include <string>

#include "core/platform/linux/wayland/desktop_session.hpp"

namespace tovrel::wayland {

// Starts a session that streams the monitor on `connector` (empty: the primary monitor) on
// the session bus at `bus_address` (empty: $DBUS_SESSION_BUS_ADDRESS). Throws
// std::runtime_error with the compositor's reason when it refuses or does not answer.
std::shared_ptr<DesktopSession> open_mutter_session(const std::string& bus_address = "",
                                                    const std::string& connector = "");

// True when mutter's remote-desktop service is on the session bus.
bool mutter_remote_desktop_available(const std::string& bus_address = "");

}  // namespace tovrel::wayland
