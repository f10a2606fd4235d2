#pragma once
// The platform back end, picked when a program starts: --platform, else TOVREL_PLATFORM,
// else Wayland when WAYLAND_DISPLAY is set and DISPLAY is not (or XDG_SESSION_TYPE says
// "wayland", where DISPLAY is only Xwayland), else X11 when DISPLAY names a display; with
// none of them, no platform.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.hpp"

namespace tovrel {

// The back ends this build has, by the names --platform and TOVREL_PLATFORM take.
const std::vector<std::string_view>& platform_names();

struct PlatformChoice {
    std::string name;      // empty: none
    std::string why_none;  // with none: why, as a facility that cannot be had says it
};

// --platform when given, else TOVREL_PLATFORM when set and not empty, else "wayland" by
// the rule above, else "x11" when DISPLAY is set and not empty, else none. Throws std::invalid_argument on a name this
// build does not have.
PlatformChoice choose_platform(const std::optional<std::string>& option);

// The chosen back end, opened; throws std::runtime_error when it cannot be (no display, or
// one that cannot be opened). None gives a platform whose facilities each fail with
// `why_none`, for a program that goes on without a screen (the engine, viewing).
std::shared_ptr<Platform> open_platform(const PlatformChoice& choice);

}  // namespace tovrel
