#pragma once
// A private GNOME compositor for tests: its own D-Bus session bus, PipeWire with
// WirePlumber and `mutter --headless` on one virtual monitor, with HOME and the XDG folders
// inside a temporary folder; all stopped by process ID when the test ends (what the bus
// started on demand, such as the desktop portal, goes with the bus's process group).
#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tovrel::test {

class HeadlessMutter {
public:
    explicit HeadlessMutter(const std::string& monitor = "1280x720") {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "rt");
        chmod((root / "rt").c_str(), 0700);
        for (const char* d : {"home/.config", "home/.local/share", "home/.cache", "home/.local/state"})
            std::filesystem::create_directories(root / d);
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--print-address=1"},
                     std::map<std::string, std::string>{}, root / "dbus.log");
        address_ = wait_for_address();
        env_ = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                {"XDG_RUNTIME_DIR", (root / "rt").string()},
                {"HOME", (root / "home").string()},
                {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                {"XDG_CACHE_HOME", (root / "home/.cache").string()},
                {"XDG_STATE_HOME", (root / "home/.local/state").string()},
                {"WAYLAND_DISPLAY", display_},
                {"DISPLAY", ""},
                {"GDK_BACKEND", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"NO_AT_BRIDGE", "1"}};
        // No key repeat: a loaded machine that delays a release must not type a key twice.
        std::filesystem::create_directories(root / "home/.config/glib-2.0/settings");
        std::ofstream(root / "home/.config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/peripherals/keyboard]\nrepeat=false\n";
        // Programs the bus starts on demand (the desktop portal and its helpers) get this
        // desktop's folders and display.
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--print-address=1"},
                     env_, root / "dbus.log");
        address_ = wait_for_address();
        env_["DBUS_SESSION_BUS_ADDRESS"] = address_;
        pipewire_.emplace(std::vector<std::string>{"pipewire"}, env_, root / "pipewire.log");
        wireplumber_.emplace(std::vector<std::string>{"wireplumber"}, env_, root / "wireplumber.log");
        mutter_.emplace(std::vector<std::string>{"mutter", "--headless", "--wayland", "--no-x11",
                                                 "--wayland-display=" + display_, "--virtual-monitor", monitor},
                        env_, root / "mutter.log");
        wait_for_mutter();
    }
    ~HeadlessMutter() {
        mutter_.reset();
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
        // The document portal's FUSE mount, if the portal started it.
        const auto doc = dir_.path() / "rt" / "doc";
        std::error_code ec;
        if (std::filesystem::exists(doc, ec) || ec)
            std::system(("fusermount3 -u -z '" + doc.string() + "' 2>/dev/null").c_str());
    }
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    // What a program in this desktop needs in its environment.
    const std::map<std::string, std::string>& env() const { return env_; }
    const std::string& bus_address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string mutter_log() const {
        std::ifstream in(dir_.path() / "mutter.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    pid_t mutter_pid() const { return mutter_ ? mutter_->pid() : -1; }

    // Stops the compositor alone (the bus and PipeWire stay).
    void stop_mutter() { mutter_.reset(); }

    // Points this process at the desktop (its bus and PipeWire) for one test.
    void enter(ScopedEnv& env) const {
        for (const auto& [k, v] : env_) {
            if (v.empty())
                env.unset(k);
            else
                env.set(k, v);
        }
    }

private:
    std::string wait_for_address() {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
            std::ifstream in(dir_.path() / "dbus.log");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("unix:", 0) == 0) return line;
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("dbus-daemon gave no address");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void wait_for_mutter() {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            throw std::runtime_error("cannot reach the test's D-Bus");
        }
        bool ready = false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !ready && std::chrono::steady_clock::now() < until;) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast",
                                                          "/org/gnome/Mutter/ScreenCast", "org.freedesktop.DBus.Peer",
                                                          "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                          1000, nullptr, &error);
            g_clear_error(&error);
            if (reply) {
                g_variant_unref(reply);
                ready = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        }
        g_object_unref(bus);
        if (!ready) throw std::runtime_error("mutter did not come up: " + mutter_log().substr(0, 2000));
    }

    TempDir dir_;
    std::string display_ = "tovrel-wl";
    std::string address_;
    std::map<std::string, std::string> env_;
    std::optional<ChildProcess> bus_, pipewire_, wireplumber_, mutter_;
};

}  // namespace tovrel::test
