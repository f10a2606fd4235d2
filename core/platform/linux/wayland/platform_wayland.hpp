#pragma once
// The Wayland platform: a remote-desktop session with the compositor, made when a facility
// is first wanted and shared by capture, input and clipboard while any of them is open.
#include <memory>
#include <string>

#include "core/platform/platform.hpp"

namespace tovrel::wayland {

// Throws std::runtime_error when the session bus has no compositor remote-desktop service
// (mutter's) to make sessions with.
std::unique_ptr<Platform> open_platform(const std::string& bus_address = "");

}  // namespace tovrel::wayland
