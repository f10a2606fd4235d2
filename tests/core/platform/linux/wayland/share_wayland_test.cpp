// A Wayland desktop shared through a real tovrel-server: a session whose screen and input
// are a headless mutter's, and a viewer session that gets its frames and sends it input.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/platform/linux/wayland/platform_wayland.hpp"
#include "core/platform/linux/wayland/remote_desktop_session.hpp"
#include "fake_clipboard.hpp"
#include "headless_mutter.hpp"
#include "share_over_link.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A pixel a quarter into a received JPEG frame (the pointer, drawn into the picture, sits
// at the centre where the clicks go); nothing when it does not decode.
std::optional<Rgb> centre(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::optional<Rgb> got;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0) {
            const unsigned char* p = rgb.data() + (static_cast<std::size_t>(height / 4) * width + width / 4) * 3;
            got = Rgb{p[0], p[1], p[2]};
        }
    }
    tjDestroy(handle);
    return got;
}

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24; }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class SharedWaylandDesk : public ::testing::Test {
protected:
    HeadlessMutter desk;
    ScopedEnv env;
    std::optional<ChildProcess> probe;
    std::shared_ptr<Platform> platform;

    void SetUp() override {
        desk.enter(env);
        probe.emplace(std::vector<std::string>{TOVREL_WAYLAND_PROBE, (desk.dir() / "probe-commands").string()},
                      desk.env(), desk.dir() / "probe.log");
        ASSERT_TRUE(wait_until([&] { return log().find("ready\n") != std::string::npos; })) << log();
        platform = wayland::open_platform();
    }

    std::string log() const { return probe->output(); }

    std::function<void(SessionOptions&)> wayland_screen() {
        return [p = platform](SessionOptions& o) {
            o.open_capture = [p] { return p->open_capture(); };
            o.open_input = [p] { return p->open_input(); };
            o.open_clipboard = [p](ClipboardChanged on_change) { return p->open_clipboard(std::move(on_change)); };
        };
    }

    // Takes frames at the viewer until one shows `want`.
    static bool frame_shows(Session& viewer, Rgb want) {
        return wait_until([&] {
            const auto frame = viewer.get_frame();
            const auto got = frame ? centre(*frame) : std::nullopt;
            return got && near(*got, want);
        });
    }
};

TEST_F(SharedWaylandDesk, ViewerSeesTheScreenAndItsClicksAndTextArrive) {
    ShareOverLink link(LinkShape{}, wayland_screen());
    link.pair();
    Session& viewer = link.viewer();
    ASSERT_TRUE(frame_shows(viewer, {255, 0, 0}));

    viewer.send_input(Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
    viewer.send_input(Json{{"t", "md"}, {"b", "left"}});
    viewer.send_input(Json{{"t", "mu"}, {"b", "left"}});
    ASSERT_TRUE(wait_until([&] { return log().find("click 1 640 360\n") != std::string::npos; })) << log();
    EXPECT_TRUE(frame_shows(viewer, {0, 255, 0}));

    viewer.send_input(Json{{"t", "ty"}, {"s", "Wayland 42"}});
    EXPECT_TRUE(wait_until([&] { return log().find("key 2 2\n") != std::string::npos; })) << log();

    // A key still held when the session ends is let go.
    viewer.send_input(Json{{"t", "kd"}, {"k", "Shift"}});
    ASSERT_TRUE(wait_until([&] { return log().find("key Shift_L") != std::string::npos; })) << log();
    std::this_thread::sleep_for(200ms);
    const auto presses = log().size();
    viewer.end();
    EXPECT_TRUE(wait_until([&] { return log().find("release Shift_L\n", presses) != std::string::npos; })) << log();
}

TEST_F(SharedWaylandDesk, ClipboardCrossesBothWays) {
    FakeClipboardDesk viewer_desk;
    auto sharer = wayland_screen();
    ShareOverLink link(
        LinkShape{},
        [&](SessionOptions& o) {
            sharer(o);
            o.features.clipboard = true;
        },
        [&](SessionOptions& o) {
            o.features.clipboard = true;
            o.open_clipboard = viewer_desk.opener();
        });
    link.pair();
    // Each end sends only once the other has greeted: copy until the first text crosses.
    const auto commands = desk.dir() / "probe-commands";
    ASSERT_TRUE(wait_until([&] {
        std::ofstream(commands, std::ios::app) << "copy จากเดสก์ท็อป\n";
        return viewer_desk.wait_set(1, 300ms);
    }));
    EXPECT_EQ(viewer_desk.set().back().text, "จากเดสก์ท็อป");
    viewer_desk.copy("from the viewer");
    EXPECT_TRUE(wait_until([&] { return log().find("clipboard from the viewer\n") != std::string::npos; })) << log();
}

TEST_F(SharedWaylandDesk, AClosedSessionEndsSharingWithAShareErrLine) {
    testing::internal::CaptureStdout();
    ShareOverLink link(LinkShape{}, wayland_screen());
    link.pair();
    desk.stop_mutter();               // returns once it has gone
    std::this_thread::sleep_for(1s);  // several frame periods
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("share err: the compositor has gone"), std::string::npos) << out;
    EXPECT_TRUE(link.sharer().key()) << "the session itself stays";
}

// Through the desktop portal, whose dialog the desktop's user (the test, through a session
// of mutter's own) refuses: sharing ends with the reason, the session itself stays.
TEST_F(SharedWaylandDesk, ARefusedPortalSessionGivesAShareErrLine) {
    platform = wayland::open_platform("", wayland::SessionKind::portal);
    auto user = wayland::open_mutter_session();
    testing::internal::CaptureStdout();
    ShareOverLink link(LinkShape{}, wayland_screen());
    std::atomic<bool> paired{false};
    std::thread refuser([&] {
        while (!paired) {
            std::this_thread::sleep_for(500ms);
            user->keysym(0xff1b, true);  // Escape
            user->keysym(0xff1b, false);
        }
    });
    EXPECT_THROW(link.pair(), std::runtime_error);  // no first frame
    paired = true;
    refuser.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("share err: the desktop's user refused the remote-desktop session\n"), std::string::npos) << out;
    EXPECT_TRUE(link.sharer().key());
}

}  // namespace
}  // namespace tovrel::test
