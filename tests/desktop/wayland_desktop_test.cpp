// The desktop client on a Wayland desktop (a private headless mutter, GTK's Wayland back
// end): it picks the Wayland platform by itself, its window shows on that screen and its
// page goes online through a real tovrel-server.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/platform/linux/wayland/platform_wayland.hpp"
#include "headless_mutter.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "webdriver_client.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// How much of the screen is not the compositor's black background.
double painted_share(const BgrxFrame& f) {
    std::size_t painted = 0, all = 0;
    for (int y = 0; y < f.height; y += 8)
        for (int x = 0; x < f.width; x += 8, ++all) {
            const std::uint8_t* p = f.data + static_cast<std::ptrdiff_t>(y) * f.stride + x * 4;
            if (p[0] > 16 || p[1] > 16 || p[2] > 16) ++painted;
        }
    return all ? static_cast<double>(painted) / static_cast<double>(all) : 0;
}

TEST(DesktopOnWayland, WindowShowsAndThePageGoesOnline) {
    HeadlessMutter desk;
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    std::filesystem::create_directories(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    ChildProcess server({(program_dir() / "tovrel-server").string(), "--listen", "127.0.0.1:0", "--cert",
                         cert.cert.string(), "--key", cert.key.string(), "--db", (dir.path() / "devices.db").string()},
                        {}, dir.path() / "server.log");
    const std::string port = std::to_string(listening_port(server));
    ASSERT_NE(port, "0") << server.output();

    auto env = desk.env();  // WAYLAND_DISPLAY and GDK_BACKEND=wayland, no DISPLAY
    env["SSL_CERT_FILE"] = ca.ca_file().string();
    env["SSL_CERT_DIR"] = "";
    env["TOVREL_SERVICE_HOST"] = "127.0.0.1:" + port;
    env["APPDATA"] = (dir.path() / "appdata").string();
    env["TOVREL_PLATFORM"] = "";
    // As the X11 tests run it: without a GPU, accelerated compositing only costs time here
    // (the window shows and the page works either way).
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    const int driver_port = free_port();
    ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port)}, env, dir.path() / "driver.log");
    WebDriverSession page(driver_port, (program_dir() / "tovrel-automation").string());

    const Json v = page.wait_for(
        "var i = document.getElementById('myId').textContent, p = document.getElementById('myPin').textContent;"
        "return i && p ? [i, p] : null;");
    ASSERT_TRUE(v.is_array()) << server.output();
    EXPECT_EQ(v[1].get<std::string>().size(), 6u);

    // The window is on the Wayland screen, painted.
    ScopedEnv here;
    desk.enter(here);
    auto platform = wayland::open_platform();
    auto capture = platform->open_capture();
    double share = 0;
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         share < 0.05 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
        share = painted_share(capture->capture(capture->monitor()));
    EXPECT_GE(share, 0.05) << desk.mutter_log().substr(0, 3000);
}

}  // namespace
}  // namespace tovrel::test
