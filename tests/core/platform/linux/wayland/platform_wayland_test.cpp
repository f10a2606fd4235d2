// The Wayland platform on a private headless mutter with a program that paints known
// colours and reports what it receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/linux/wayland/platform_wayland.hpp"
#include "core/platform/linux/wayland/remote_desktop_session.hpp"
#include "core/share/input_injector.hpp"
#include "headless_mutter.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Rgb {
    int r, g, b;
};

Rgb centre(const tovrel::BgrxFrame& f) {
    const std::uint8_t* p = f.data + static_cast<std::ptrdiff_t>(f.height / 2) * f.stride + (f.width / 2) * 4;
    return {p[2], p[1], p[0]};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The characters the probe received as key presses, in order.
std::string typed(const std::string& log) {
    std::string text;
    for (std::size_t at = 0; (at = log.find("key ", at)) != std::string::npos;) {
        if (at > 0 && log[at - 1] != '\n') {
            ++at;
            continue;
        }
        const std::size_t name_end = log.find(' ', at + 4);
        const std::size_t line_end = log.find('\n', at);
        if (name_end == std::string::npos || line_end == std::string::npos) break;
        if (name_end < line_end) text += log.substr(name_end + 1, line_end - name_end - 1);
        at = line_end;
    }
    return text;
}

class WaylandDesk : public ::testing::Test {
protected:
    tovrel::test::HeadlessMutter desk;
    tovrel::test::ScopedEnv env;
    std::optional<tovrel::test::ChildProcess> probe;

    void SetUp() override {
        desk.enter(env);
        probe.emplace(std::vector<std::string>{TOVREL_WAYLAND_PROBE, (desk.dir() / "probe-commands").string()},
                      desk.env(), desk.dir() / "probe.log");
        ASSERT_TRUE(wait_until([&] { return log().find("ready\n") != std::string::npos; }))
            << "the probe did not draw: " << log() << desk.mutter_log().substr(0, 2000);
    }

    std::string log() const { return probe->output(); }

    // Captures until the centre has colour `want`, or 15 s have passed.
    bool centre_becomes(tovrel::ScreenCapture& capture, Rgb want) {
        return wait_until([&] {
            const Rgb got = centre(capture.capture(capture.monitor()));
            return std::abs(got.r - want.r) < 8 && std::abs(got.g - want.g) < 8 && std::abs(got.b - want.b) < 8;
        });
    }
};

TEST_F(WaylandDesk, CapturesTheMonitorAndAClickRepaintsIt) {
    auto platform = tovrel::wayland::open_platform();
    EXPECT_EQ(platform->name(), "wayland");
    auto capture = platform->open_capture();
    EXPECT_EQ(capture->monitor(), (tovrel::Monitor{0, 0, 1280, 720}));
    const tovrel::BgrxFrame frame = capture->capture(capture->monitor());
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    EXPECT_GE(frame.stride, 1280 * 4);
    ASSERT_TRUE(centre_becomes(*capture, {255, 0, 0}));

    // Input shares the capture's session: a click at the centre turns the picture green.
    tovrel::InputInjector injector(platform->open_input());
    injector.apply(Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.25}});
    injector.apply(Json{{"t", "md"}, {"b", "left"}});
    injector.apply(Json{{"t", "mu"}, {"b", "left"}});
    injector.apply(Json{{"t", "md"}, {"b", "right"}});
    injector.apply(Json{{"t", "mu"}, {"b", "right"}});
    ASSERT_TRUE(wait_until([&] { return log().find("click 3 640 180\n") != std::string::npos; })) << log();
    EXPECT_NE(log().find("click 1 640 180\n"), std::string::npos) << log();
    EXPECT_TRUE(centre_becomes(*capture, {0, 0, 255}));
    // Nothing changes on the screen now: the capture says so.
    std::this_thread::sleep_for(300ms);
    capture->capture(capture->monitor());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(capture->changed_since_capture());
    capture->capture(capture->monitor());
    EXPECT_TRUE(capture->changed_rows().none());
    // The pointer moving repaints only the rows it crosses.
    injector.apply(Json{{"t", "mm"}, {"x", 0.1}, {"y", 0.1}});
    ASSERT_TRUE(wait_until([&] { return capture->changed_since_capture(); }));
    capture->capture(capture->monitor());
    const tovrel::ChangedRows rows = capture->changed_rows();
    EXPECT_FALSE(rows.all());
    EXPECT_FALSE(rows.none());
}

TEST_F(WaylandDesk, TextKeysAndWheelArriveFromTheFirstKeyOn) {
    auto platform = tovrel::wayland::open_platform();
    tovrel::InputInjector injector(platform->open_input());
    injector.apply(Json{{"t", "ty"}, {"s", "Hello, World! 123"}});
    injector.apply(Json{{"t", "kd"}, {"k", "Enter"}});
    injector.apply(Json{{"t", "ku"}, {"k", "Enter"}});
    injector.apply(Json{{"t", "kd"}, {"k", "a"}});
    injector.apply(Json{{"t", "ku"}, {"k", "a"}});
    injector.apply(Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
    injector.apply(Json{{"t", "mw"}, {"dy", 1}});
    injector.apply(Json{{"t", "mw"}, {"dy", -1}});
    ASSERT_TRUE(wait_until([&] { return log().find("scroll down\n") != std::string::npos; })) << log();
    EXPECT_EQ(typed(log()), "Hello, World! 123a") << log();
    EXPECT_NE(log().find("key Return"), std::string::npos) << log();
    EXPECT_NE(log().find("release a\n"), std::string::npos) << log();
    EXPECT_LT(log().find("scroll up\n"), log().find("scroll down\n")) << log();

    // A character the compositor's keymap lacks is an error of its own event, nothing more.
    auto input = platform->open_input();
    for (const char32_t* text : {U"é", U"ж", U"\U0001F600"}) EXPECT_THROW(input->type(text), std::runtime_error);
    input->type(U"ok");
    EXPECT_TRUE(wait_until([&] { return typed(log()).ends_with("ok"); })) << log();
}

TEST_F(WaylandDesk, HeldKeysAreLetGoWhenTheInjectorReleasesThem) {
    auto platform = tovrel::wayland::open_platform();
    tovrel::InputInjector injector(platform->open_input());
    injector.apply(Json{{"t", "kd"}, {"k", "Shift"}});
    injector.apply(Json{{"t", "kd"}, {"k", "x"}});
    ASSERT_TRUE(wait_until([&] { return log().find("key X") != std::string::npos; })) << log();
    std::this_thread::sleep_for(800ms);  // past the repeat delay: held, not repeated
    EXPECT_EQ(log().find("release X"), std::string::npos);
    EXPECT_EQ(typed(log()), "X") << log();
    injector.release_all();
    EXPECT_TRUE(wait_until([&] {
        return log().find("release Shift_L\n") != std::string::npos &&
               (log().find("release x\n") != std::string::npos || log().find("release X\n") != std::string::npos);
    })) << log();
}

TEST_F(WaylandDesk, ClipboardGoesBothWaysWithoutEchoingItsOwnText) {
    auto platform = tovrel::wayland::open_platform();
    std::mutex mu;
    std::vector<std::string> seen;
    auto clipboard = platform->open_clipboard([&](std::string text) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(text));
    });
    auto seen_now = [&] {
        std::lock_guard lock(mu);
        return seen;
    };
    std::ofstream(desk.dir() / "probe-commands", std::ios::app) << "copy from the desk ไทย\n";
    ASSERT_TRUE(wait_until([&] { return !seen_now().empty(); })) << log();
    EXPECT_EQ(seen_now().front(), "from the desk ไทย");

    clipboard->set_text("from the peer");
    EXPECT_TRUE(wait_until([&] { return log().find("clipboard from the peer\n") != std::string::npos; })) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen_now().size(), 1u) << "what this end set is not reported back";
    clipboard->set_text(std::string("\xff\xfe", 2));  // not UTF-8: ignored
    clipboard->set_text(std::string(tovrel::max_clipboard_text_bytes + 1, 'x'));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log().find("clipboard xxx"), std::string::npos);
}

TEST_F(WaylandDesk, AGoneCompositorEndsCaptureAndInputWithItsReason) {
    auto platform = tovrel::wayland::open_platform();
    auto capture = platform->open_capture();
    auto input = platform->open_input();
    capture->capture(capture->monitor());
    desk.stop_mutter();
    EXPECT_TRUE(wait_until([&] {
        try {
            capture->capture(capture->monitor());
            return false;
        } catch (const std::runtime_error& e) {
            return std::string(e.what()).find("compositor") != std::string::npos ||
                   std::string(e.what()).find("stream") != std::string::npos;
        }
    }));
    EXPECT_THROW(input->move_pointer(1, 1), std::runtime_error);
    // A new facility cannot be had either.
    EXPECT_THROW(platform->open_capture(), std::runtime_error);
}

// The desktop portal asks the desktop's user; here the test is that user, answering through
// a session of mutter's own on the portal's dialog.
class WaylandPortal : public WaylandDesk {
protected:
    std::unique_ptr<tovrel::Platform> platform;
    std::shared_ptr<tovrel::wayland::DesktopSession> user;

    void SetUp() override {
        WaylandDesk::SetUp();
        platform = tovrel::wayland::open_platform("", tovrel::wayland::SessionKind::portal);
        user = tovrel::wayland::open_mutter_session();
    }

    // Asks for a capture and answers the dialog with `answer` (every 500 ms until it goes).
    std::future<std::unique_ptr<tovrel::ScreenCapture>> ask(const std::function<void()>& answer) {
        auto asked = std::async(std::launch::async, [this] { return platform->open_capture(); });
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (asked.wait_for(500ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) answer();
        return asked;
    }

    void click(double x, double y) {
        user->pointer_motion(x, y);
        std::this_thread::sleep_for(100ms);
        user->pointer_button(0x110, true);
        user->pointer_button(0x110, false);
        std::this_thread::sleep_for(300ms);
    }
};

TEST_F(WaylandPortal, ARefusalIsTheError) {
    auto asked = ask([&] {
        user->keysym(0xff1b, true);  // Escape
        user->keysym(0xff1b, false);
    });
    ASSERT_EQ(asked.wait_for(0s), std::future_status::ready);
    try {
        asked.get();
        ADD_FAILURE() << "the session started without approval";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the desktop's user refused the remote-desktop session");
    }
}

TEST_F(WaylandPortal, OneApprovalGivesScreenAndInput) {
    // The dialog's "Allow remote interaction" switch, then "Share", where GNOME 43 lays
    // them out on a 1280x720 screen.
    auto asked = ask([&] {
        click(829, 432);
        click(852, 232);
    });
    ASSERT_EQ(asked.wait_for(0s), std::future_status::ready);
    auto capture = asked.get();
    EXPECT_EQ(capture->monitor(), (tovrel::Monitor{0, 0, 1280, 720}));
    EXPECT_TRUE(centre_becomes(*capture, {255, 0, 0}));
    auto input = platform->open_input();  // the same session: no second question
    input->move_pointer(640, 180);        // off the centre, where the pointer would hide the colour
    input->button(tovrel::MouseButton::left, true);
    input->button(tovrel::MouseButton::left, false);
    input->type(U"ok");
    EXPECT_TRUE(wait_until([&] { return typed(log()).ends_with("ok"); })) << log();
    EXPECT_NE(log().find("click 1 640 180\n"), std::string::npos) << log();
    EXPECT_TRUE(centre_becomes(*capture, {0, 255, 0}));
    EXPECT_THROW(platform->open_clipboard([](const std::string&) {}), std::runtime_error);
}

}  // namespace
