#pragma once
// What the injector needs from a platform's input facility; a Platform (platform.hpp)
// hands it out.
#include <memory>
#include <string_view>

#include "core/platform/capture.hpp"
#include "core/platform/input_keys.hpp"

namespace tovrel {

class InputBackend {
public:
    virtual ~InputBackend() = default;

    // The monitor that screen capture works on, looked up afresh on every call.
    virtual Monitor monitor() = 0;

    virtual void move_pointer(int x, int y) = 0;
    virtual void button(MouseButton button, bool down) = 0;
    // Wheel steps; positive turns upwards.
    virtual void scroll(int steps) = 0;
    // Any character can be pressed, also one the keyboard layout lacks.
    virtual void key(const InputKey& key, bool down) = 0;
    // Types the text exactly, character by character.
    virtual void type(std::u32string_view text) = 0;
    // Undoes temporary keyboard-layout changes made to reach missing characters.
    virtual void restore_keyboard() = 0;
};

}  // namespace tovrel
