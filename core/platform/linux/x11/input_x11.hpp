#pragma once
// Input injection on X11 through XTEST; open_input_backend() returns this on X11.
#include <chrono>
#include <memory>

#include "core/platform/input_backend.hpp"

namespace tovrel {

// `remap_pause`: how long to wait after giving a spare keycode a new character, so that
// clients have read the new mapping before the key arrives.
std::unique_ptr<InputBackend> open_x11_input_backend(
    std::chrono::milliseconds remap_pause = std::chrono::milliseconds(10));

}  // namespace tovrel
