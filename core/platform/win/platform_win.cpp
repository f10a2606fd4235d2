#include "core/platform/win/platform_win.hpp"

#include <windows.h>

#include "core/platform/win/win_facilities.hpp"

namespace tovrel::win {
namespace {

class WindowsPlatform final : public Platform {
public:
    std::string_view name() const override { return "windows"; }
    std::unique_ptr<ScreenCapture> open_capture() override { return open_screen_capture(); }
    std::unique_ptr<InputBackend> open_input() override { return open_send_input(); }
    std::unique_ptr<Clipboard> open_clipboard(ClipboardChanged on_change) override {
        return open_win32_clipboard(std::move(on_change));
    }
};

}  // namespace

Monitor primary_monitor() {
    // Pixels, not DPI-scaled units, whatever the manifest says.
    static const bool aware = [] {
        SetProcessDPIAware();
        return true;
    }();
    (void)aware;
    return Monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

std::unique_ptr<Platform> open_platform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace tovrel::win
