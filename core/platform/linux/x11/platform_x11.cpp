#include "core/platform/linux/x11/platform_x11.hpp"

#include <utility>

#include "core/platform/linux/x11/capture_x11.hpp"
#include "core/platform/linux/x11/clipboard_x11.hpp"
#include "core/platform/linux/x11/display_x11.hpp"
#include "core/platform/linux/x11/input_x11.hpp"

namespace tovrel::x11 {
namespace {

class PlatformX11 final : public Platform {
public:
    explicit PlatformX11(const std::string& display) : screen_(std::make_shared<Screen>(display)) {}

    std::string_view name() const override { return "x11"; }

    std::unique_ptr<ScreenCapture> open_capture() override { return x11::open_capture(screen_); }
    std::unique_ptr<InputBackend> open_input() override { return x11::open_input(screen_); }
    std::unique_ptr<Clipboard> open_clipboard(ClipboardChanged on_change) override {
        return x11::open_clipboard(screen_->name(), std::move(on_change));
    }

private:
    std::shared_ptr<Screen> screen_;
};

}  // namespace

std::unique_ptr<Platform> open_platform(const std::string& display) { return std::make_unique<PlatformX11>(display); }

}  // namespace tovrel::x11
