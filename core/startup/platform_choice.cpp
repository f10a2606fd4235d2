#include "core/startup/platform_choice.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include "core/platform/win/platform_win.hpp"
#else
#include "core/platform/linux/wayland/platform_wayland.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#endif

namespace tovrel {
namespace {

constexpr std::string_view x11_name = "x11";
[[maybe_unused]] constexpr std::string_view wayland_name = "wayland";
[[maybe_unused]] constexpr std::string_view windows_name = "windows";

// What a program without a display has: every facility fails, saying why.
class NoPlatform final : public Platform {
public:
    explicit NoPlatform(std::string why) : why_(std::move(why)) {}

    std::string_view name() const override { return ""; }
    std::unique_ptr<ScreenCapture> open_capture() override { throw std::runtime_error(why_); }
    std::unique_ptr<InputBackend> open_input() override { throw std::runtime_error(why_); }
    std::unique_ptr<Clipboard> open_clipboard(ClipboardChanged) override { throw std::runtime_error(why_); }

private:
    std::string why_;
};

std::string known(const std::string& name) {
    const auto& names = platform_names();
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    std::string have;
    for (const auto n : names) have += (have.empty() ? "" : ", ") + std::string(n);
    throw std::invalid_argument("unknown platform '" + name.substr(0, 80) + "' (this build has: " + have + ")");
}

const char* set_and_not_empty(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

}  // namespace

const std::vector<std::string_view>& platform_names() {
#if defined(_WIN32)
    static const std::vector<std::string_view> names{windows_name};
#else
    static const std::vector<std::string_view> names{x11_name, wayland_name};
#endif
    return names;
}

PlatformChoice choose_platform(const std::optional<std::string>& option) {
    if (option) return {known(*option), {}};
    if (const char* env = set_and_not_empty("TOVREL_PLATFORM")) {
        try {
            return {known(env), {}};
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("TOVREL_PLATFORM: ") + e.what());
        }
    }
#if defined(_WIN32)
    return {std::string(windows_name), {}};  // a Windows session always has its desktop
#else
    // In a Wayland session DISPLAY names Xwayland, which sees only X programs' windows.
    const char* session_type = std::getenv("XDG_SESSION_TYPE");
    if (set_and_not_empty("WAYLAND_DISPLAY") &&
        (!set_and_not_empty("DISPLAY") || (session_type && std::string_view(session_type) == "wayland")))
        return {std::string(wayland_name), {}};
    if (set_and_not_empty("DISPLAY")) return {std::string(x11_name), {}};
#endif
    return {{}, "no display: DISPLAY is not set"};
}

std::shared_ptr<Platform> open_platform(const PlatformChoice& choice) {
    if (choice.name.empty()) return std::make_shared<NoPlatform>(choice.why_none);
#if defined(_WIN32)
    if (choice.name == windows_name) return win::open_platform();
#else
    if (choice.name == x11_name) return x11::open_platform();
    if (choice.name == wayland_name) return wayland::open_platform();
#endif
    throw std::invalid_argument("unknown platform '" + choice.name.substr(0, 80) + "'");
}

}  // namespace tovrel
