#pragma once
// One object per display system (the X display today): it owns the connection to it and
// hands out the screen capture, input injection and clipboard of one monitor. The program
// picks the back end when it starts (core/startup/platform_choice.hpp); everything above
// the back ends sees only this interface.
#include <memory>
#include <string_view>

#include "core/platform/capture.hpp"
#include "core/platform/clipboard.hpp"
#include "core/platform/input_backend.hpp"

namespace tovrel {

class Platform {
public:
    virtual ~Platform() = default;

    // The back end's name, as --platform and TOVREL_PLATFORM give it ("x11").
    virtual std::string_view name() const = 0;

    // Each facility is for one thread at a time; several may be open at once, and any may
    // outlive the platform object. Capture and input work on the platform's monitor (their
    // monitor()). Throws std::runtime_error when the facility cannot be had.
    virtual std::unique_ptr<ScreenCapture> open_capture() = 0;
    virtual std::unique_ptr<InputBackend> open_input() = 0;
    virtual std::unique_ptr<Clipboard> open_clipboard(ClipboardChanged on_change) = 0;
};

}  // namespace tovrel
