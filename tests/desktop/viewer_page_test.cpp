// The viewer page in a real web view on a private X server: letter-boxed drawing, the
// position mapping, and the input events its pointer, wheel and keys produce.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/base/json.hpp"
#include "core/codec/screen_jpeg.hpp"
#include "core/crypto/seal.hpp"
#include "desktop/viewer_page.hpp"
#include "desktop/window/window.hpp"
#include "child_process.hpp"
#include "gui_loop.hpp"
#include "xvfb.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// What the page passed to input(), in arrival order, and the sizes it said with view().
class InputRecorder {
public:
    Json handle(const std::string& op, const Json& args) {
        if (op == "view") {
            std::lock_guard lock(mu_);
            views_.push_back(args);
            return nullptr;
        }
        if (op != "input") throw std::invalid_argument("unexpected " + op);
        {
            std::lock_guard lock(mu_);
            events_.push_back(args.at(0));
        }
        cv_.notify_all();
        return nullptr;
    }
    // Waits for `n` events and takes them.
    std::vector<Json> take(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
        std::vector<Json> out(events_.begin(),
                              events_.begin() + static_cast<std::ptrdiff_t>(std::min(n, events_.size())));
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    std::size_t pending() {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    std::vector<Json> views() {
        std::lock_guard lock(mu_);
        return views_;
    }

private:
    std::vector<Json> views_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> events_;
};

// A solid red JPEG of w × h.
std::string red_jpeg_b64(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 0;
        px[i + 1] = 0;
        px[i + 2] = 255;
        px[i + 3] = 0;
    }
    JpegEncoder encoder;
    return base64_encode(encoder.compress(BgrxFrame{w, h, w * 4, px.data()}, 90));
}

class ViewerPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("GSETTINGS_BACKEND", "memory", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        xvfb = std::make_unique<test::Xvfb>("1280x1024x24");
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        facility = make_window_facility();
    }

    std::shared_ptr<Window> open_viewer() {
        WindowOptions options;
        options.title = "Tovrel Viewer — test";
        options.width = 1150;
        options.height = 720;
        options.background = "#000000";
        options.content = PageHtml{viewer_page};
        options.bridge = [this](const std::string& op, const Json& args) { return recorder.handle(op, args); };
        return facility->create_window(options);
    }

    void with_loop(const std::shared_ptr<Window>& main, const std::function<void()>& body) {
        test::with_gui_loop(*facility, main, body);
    }

    // Dispatches a synthetic event; true when the page did not suppress its default.
    static bool dispatch(Window& w, const std::string& target, const std::string& ctor, const std::string& type,
                         const std::string& init) {
        return w.eval(target + ".dispatchEvent(new " + ctor + "('" + type +
                          "', Object.assign({bubbles: true, cancelable: true}, " + init + ")))",
                      5s) == true;
    }

    InputRecorder recorder;
    static inline std::unique_ptr<test::Xvfb> xvfb;
    static inline std::unique_ptr<WindowFacility> facility;
};

const std::string canvas = "document.getElementById('screen')";

TEST_F(ViewerPageTest, DrawsLetterboxedAndMapsPointerWheelAndKeys) {
    auto viewer = open_viewer();
    with_loop(viewer, [&] {
        Window& w = *viewer;
        // Before the first frame: offsets 0, scale and picture size 1.
        dispatch(w, canvas, "MouseEvent", "mousemove", "{clientX: 0, clientY: 0}");
        dispatch(w, canvas, "MouseEvent", "mousemove", "{clientX: 10, clientY: 0}");
        auto before = recorder.take(2);
        ASSERT_EQ(before.size(), 2u);
        EXPECT_EQ(before[0], (Json{{"t", "mm"}, {"x", 0}, {"y", 0}}));
        EXPECT_EQ(before[1], (Json{{"t", "mm"}, {"x", 1}, {"y", 0}}));

        w.eval("drawFrame(" + js_string(red_jpeg_b64(200, 100)) + ")", 5s);
        const int iw = w.eval("window.innerWidth", 5s).get<int>();
        const int ih = w.eval("window.innerHeight", 5s).get<int>();
        for (int i = 0; i < 100 && w.eval(canvas + ".width", 5s) != iw; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(w.eval(canvas + ".width", 5s), iw);
        ASSERT_EQ(w.eval(canvas + ".height", 5s), ih);

        const double s = std::min(iw / 200.0, ih / 100.0);
        const double ox = (iw - 200 * s) / 2, oy = (ih - 100 * s) / 2;
        ASSERT_GT(oy, 10);  // a wide picture in this window: bars above and below
        auto rgba = [&](int x, int y) {
            return w.eval("Array.from(" + canvas + ".getContext('2d').getImageData(" + std::to_string(x) + "," +
                              std::to_string(y) + ",1,1).data)",
                          5s);
        };
        const Json centre = rgba(iw / 2, ih / 2);
        EXPECT_GT(centre[0].get<int>(), 200);
        EXPECT_LT(centre[1].get<int>(), 60);
        EXPECT_EQ(rgba(iw / 2, static_cast<int>(oy / 2))[3], 0);  // the bar stays undrawn

        // Pressing maps the position, then names the button.
        const double cx = ox + 50 * s, cy = oy + 25 * s;  // (0.25, 0.25) of the picture
        dispatch(w, canvas, "MouseEvent", "mousedown",
                 "{clientX: " + std::to_string(cx) + ", clientY: " + std::to_string(cy) + ", button: 2}");
        auto press = recorder.take(2);
        ASSERT_EQ(press.size(), 2u);
        EXPECT_EQ(press[0]["t"], "mm");
        EXPECT_NEAR(press[0]["x"].get<double>(), 0.25, 0.01);
        EXPECT_NEAR(press[0]["y"].get<double>(), 0.25, 0.01);
        EXPECT_EQ(press[1], (Json{{"t", "md"}, {"b", "right"}}));

        dispatch(w, canvas, "MouseEvent", "mouseup", "{button: 1}");  // middle counts as left
        EXPECT_EQ(recorder.take(1).at(0), (Json{{"t", "mu"}, {"b", "left"}}));

        // A point on the bar maps to the nearest picture edge.
        dispatch(w, canvas, "MouseEvent", "mousemove",
                 "{clientX: " + std::to_string(iw - 1) + ", clientY: " + std::to_string(oy / 2) + "}");
        auto edge = recorder.take(1).at(0);
        EXPECT_NEAR(edge["x"].get<double>(), 1.0, 0.01);
        EXPECT_EQ(edge["y"], 0);

        EXPECT_FALSE(dispatch(w, canvas, "WheelEvent", "wheel", "{deltaY: 120}"));  // page scrolling suppressed
        EXPECT_EQ(recorder.take(1).at(0), (Json{{"t", "mw"}, {"dy", -1}}));
        dispatch(w, canvas, "WheelEvent", "wheel", "{deltaY: -3}");
        EXPECT_EQ(recorder.take(1).at(0), (Json{{"t", "mw"}, {"dy", 1}}));

        EXPECT_FALSE(dispatch(w, "window", "KeyboardEvent", "keydown", "{key: 'Enter'}"));
        EXPECT_EQ(recorder.take(1).at(0), (Json{{"t", "kd"}, {"k", "Enter"}}));
        dispatch(w, "window", "KeyboardEvent", "keyup", "{key: 'A'}");
        EXPECT_EQ(recorder.take(1).at(0), (Json{{"t", "ku"}, {"k", "A"}}));
        EXPECT_EQ(recorder.pending(), 0u);

        // Real pointer and keys from the X server take the same road.
        const std::string id = test::run_command("xdotool search --name 'Tovrel Viewer' | head -n1");
        ASSERT_FALSE(id.empty());
        const std::string win = id.substr(0, id.find('\n'));
        test::run_command("xdotool mousemove --window " + win + " 575 360 click 3");
        bool pressed_right = false;
        for (int i = 0; i < 20 && !pressed_right; ++i) {
            const auto e = recorder.take(1);
            if (e.empty()) break;
            pressed_right = e[0] == Json{{"t", "md"}, {"b", "right"}};
        }
        EXPECT_TRUE(pressed_right);
    });
}

// The end of the session: a notice over the last picture, which stays drawn beneath it.
TEST_F(ViewerPageTest, SaysItsSizeInDevicePixelsAtLoadAndOnceAResizeSettles) {
    auto viewer = open_viewer();
    with_loop(viewer, [&] {
        Window& w = *viewer;
        const double r = w.eval("window.devicePixelRatio || 1", 5s).get<double>();
        const Json size = {std::lround(w.eval("window.innerWidth", 5s).get<int>() * r),
                           std::lround(w.eval("window.innerHeight", 5s).get<int>() * r)};
        for (int i = 0; i < 100 && recorder.views().empty(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(recorder.views().size(), 1u);
        EXPECT_EQ(recorder.views()[0], size);
        // A drag's many resize events say one size, once it settles.
        for (int i = 0; i < 10; ++i) w.eval("window.dispatchEvent(new Event('resize')), true", 5s);
        for (int i = 0; i < 100 && recorder.views().size() < 2; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(600ms);
        ASSERT_EQ(recorder.views().size(), 2u);
        EXPECT_EQ(recorder.views()[1], size);
    });
}

TEST_F(ViewerPageTest, TheEndNoticeLiesOverTheLastPicture) {
    auto viewer = open_viewer();
    with_loop(viewer, [&] {
        Window& w = *viewer;
        EXPECT_EQ(w.eval("getComputedStyle(document.getElementById('ended')).display", 10s), "none");
        w.eval("drawFrame(" + js_string(red_jpeg_b64(200, 100)) + ")", 5s);
        const std::string centre_pixel =
            "Array.from(" + canvas + ".getContext('2d').getImageData(innerWidth / 2, innerHeight / 2, 1, 1).data)[0]";
        for (int i = 0; i < 100 && w.eval(centre_pixel, 5s).get<int>() <= 200; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_GT(w.eval(centre_pixel, 5s).get<int>(), 200);

        const std::string text = "การเชื่อมต่อสิ้นสุดแล้ว";
        w.eval("showEnded(" + js_string(text) + ")", 5s);
        EXPECT_EQ(w.eval("document.getElementById('ended').textContent", 5s), text);
        EXPECT_EQ(w.eval("document.elementFromPoint(innerWidth / 2, innerHeight / 2).id", 5s), "ended");
        EXPECT_GT(w.eval(centre_pixel, 5s).get<int>(), 200);  // the picture is still there beneath
    });
}

}  // namespace
}  // namespace tovrel
