#pragma once
// Input injection on X11 through XTEST, on a connection of its own to the platform's display.
#include <chrono>
#include <memory>

#include "core/platform/input_backend.hpp"

namespace tovrel::x11 {

class Screen;

// `remap_pause`: how long to wait after giving a spare keycode a new character, so that
// clients have read the new mapping before the key arrives. Throws when the display cannot
// be opened again or lacks XTEST or XKEYBOARD.
std::unique_ptr<InputBackend> open_input(std::shared_ptr<Screen> screen,
                                         std::chrono::milliseconds remap_pause = std::chrono::milliseconds(10));

}  // namespace tovrel::x11
