#pragma once
// Screen capture behind a small interface; a Platform (platform.hpp) hands it out.
#include <cstdint>
#include <memory>
#include <optional>

#include "core/platform/changed_rows.hpp"

namespace tovrel {

// A display in desktop pixels.
struct Monitor {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Monitor&) const = default;
};

// A view of 4-byte pixels in memory order blue, green, red, unused.
struct BgrxFrame {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    const std::uint8_t* data = nullptr;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // The platform's monitor (on X11 the primary display, else the first active one, else
    // the whole screen).
    virtual Monitor monitor() = 0;

    // The pixels stay valid until the next capture or until this object goes. Where the
    // platform can, the pointer is drawn in when it is on the monitor.
    virtual BgrxFrame capture(const Monitor& monitor) = 0;

    // False only when nothing on the screen was drawn since the last capture (the pointer
    // moving does not count).
    virtual bool changed_since_capture() = 0;

    // When the pointer moved or changed its picture since the last frame: the last capture
    // with the pointer drawn where it is now, without capturing the screen again (the same
    // pixels, valid as those of capture()). Nothing before the first capture.
    virtual std::optional<BgrxFrame> update_pointer() { return std::nullopt; }

    // The rows of the picture that the last capture() or update_pointer() changed; all of
    // them where the platform cannot tell.
    virtual ChangedRows changed_rows() const { return ChangedRows::everything(); }
};

}  // namespace tovrel
