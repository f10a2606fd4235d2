#pragma once
// One remote-desktop session with a Wayland compositor: a screen-cast stream of one monitor
// (a PipeWire node) and the input that goes with it. Mutter's own D-Bus API and the desktop
// portal both give one; capture, input and clipboard share the session, since each session
// may cost the user an approval.
#include <cstdint>
#include <functional>
#include <string>

#include "core/platform/capture.hpp"

namespace tovrel::wayland {

// What the compositor's selection (clipboard) offers, or asks us for.
struct SelectionEvents {
    // Another program now holds the clipboard and offers text of this type.
    std::function<void(const std::string& mime)> owner_changed;
    std::function<void(std::uint32_t serial)> transfer;  // a program reads what we offer
};

class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    // The PipeWire node of the monitor's stream, and a file descriptor of the PipeWire daemon
    // that carries it (-1: the user's default daemon).
    virtual std::uint32_t pipewire_node() const = 0;
    virtual int pipewire_fd() const = 0;
    // The streamed monitor in desktop pixels.
    virtual Monitor monitor() const = 0;
    // Empty while the session lasts; else why it ended.
    virtual std::string closed() const = 0;

    // Positions are in the stream's pixels. Each call throws std::runtime_error when the
    // compositor refuses it or the session has ended.
    virtual void pointer_motion(double x, double y) = 0;
    virtual void pointer_button(std::int32_t evdev_button, bool down) = 0;
    virtual void pointer_axis_discrete(std::int32_t steps) = 0;  // positive: downwards
    virtual void keysym(std::uint32_t keysym, bool down) = 0;

    // The clipboard, where the compositor offers it; false when it does not.
    virtual bool clipboard_available() const = 0;
    virtual void enable_clipboard(SelectionEvents events) = 0;
    virtual void disable_clipboard() = 0;
    // Announces that we hold the clipboard with text.
    virtual void offer_text() = 0;
    // A file descriptor to write the offered text into for `serial`, then done(serial, ok).
    virtual int selection_write(std::uint32_t serial) = 0;
    virtual void selection_write_done(std::uint32_t serial, bool ok) = 0;
    // A file descriptor to read the clipboard's current text (of type `mime`) from.
    virtual int selection_read(const std::string& mime) = 0;
};

}  // namespace tovrel::wayland
