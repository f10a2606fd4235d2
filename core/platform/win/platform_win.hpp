#pragma once
// The Windows platform: the primary monitor of the interactive desktop, captured through
// DXGI desktop duplication when it can be had, else GDI; input through SendInput; the
// Win32 clipboard.
#include <memory>

#include "core/platform/platform.hpp"

namespace tovrel::win {

std::unique_ptr<Platform> open_platform();

// The primary monitor in virtual-desktop pixels.
Monitor primary_monitor();

}  // namespace tovrel::win
