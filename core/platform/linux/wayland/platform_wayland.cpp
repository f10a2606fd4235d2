/*
 * Opens capture, input and clipboard on one common desktop session, from mutter or from the
 * portal. open_platform settles on the source and checks that it is there, but opens no session.
 * The first facility asked for does that through session(), and later ones join it while it is
 * still held and has not ended.
 */
#include "core/platform/linux/wayland/platform_wayland.hpp"

#include <mutex>
#include <stdexcept>

#include "core/platform/linux/wayland/capture_wayland.hpp"
#include "core/platform/linux/wayland/clipboard_wayland.hpp"
#include "core/platform/linux/wayland/input_wayland.hpp"
#include "core/platform/linux/wayland/portal_session.hpp"
#include "core/platform/linux/wayland/remote_desktop_session.hpp"

namespace tovrel::wayland {
namespace {

class PlatformWayland final : public Platform {
public:
    PlatformWayland(std::string bus_address, bool portal) : bus_address_(std::move(bus_address)), portal_(portal) {}

    std::string_view name() const override { return "wayland"; }

    // The qualified name is needed: within the class, open_capture means the member, which takes
    // no session.
    std::unique_ptr<ScreenCapture> open_capture() override { return wayland::open_capture(session()); }
    std::unique_ptr<InputBackend> open_input() override { return wayland::open_input(session()); }
    std::unique_ptr<Clipboard> open_clipboard(ClipboardChanged on_change) override {
        return wayland::open_clipboard(session(), std::move(on_change));
    }

private:
    // The open session, or a new one when the last has gone or ended.
    std::shared_ptr<DesktopSession> session() {
        // Held while the session is being opened, so that two facilities opened at once share one
        // session and the user is not asked twice.
        std::lock_guard lock(mu_);
        auto current = session_.lock();
        // A session that has ended is replaced for new facilities; those already open keep the old
        // one.
        if (!current || !current->closed().empty()) {
            current = portal_ ? open_portal_session(bus_address_) : open_mutter_session(bus_address_);
            session_ = current;
        }
        return current;
    }

    std::string bus_address_;
    bool portal_;
    std::mutex mu_;
    // Weak, so that the platform itself does not keep the session alive once its last user lets
    // go.
    std::weak_ptr<DesktopSession> session_;
};

}  // namespace

std::unique_ptr<Platform> open_platform(const std::string& bus_address, SessionKind kind) {
    // With neither service present, `any` becomes the portal, fails the check below and gets the
    // message that names both.
    if (kind == SessionKind::any)
        kind = mutter_remote_desktop_available(bus_address) ? SessionKind::mutter : SessionKind::portal;
    const bool portal = kind == SessionKind::portal;
    if (portal ? !portal_remote_desktop_available(bus_address) : !mutter_remote_desktop_available(bus_address))
        throw std::runtime_error(portal ? "no remote-desktop service on the session bus (neither GNOME's mutter nor "
                                          "the desktop portal)"
                                        : "no remote-desktop service of mutter on the session bus");
    return std::make_unique<PlatformWayland>(bus_address, portal);
}

}  // namespace tovrel::wayland
