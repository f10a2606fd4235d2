// Two engines paired through a real tovrel-server; the controlled one shares a private
// X display and obeys the viewer's input.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>

#include <thread>

#include "core/crypto/verification_code.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "core/session/session.hpp"
#include "net_test_env.hpp"
#include "test_server.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

struct Rgb {
    int r, g, b;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Picture decode_jpeg(const Bytes& jpeg) {
    Picture pic;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &pic.width, &pic.height, &subsamp, &colorspace) != 0) {
        tjDestroy(h);
        throw std::runtime_error("not a JPEG");
    }
    pic.rgb.resize(static_cast<std::size_t>(pic.width) * pic.height * 3);
    const int rc = tjDecompress2(h, jpeg.data(), jpeg.size(), pic.rgb.data(), pic.width, 0, pic.height, TJPF_RGB, 0);
    tjDestroy(h);
    if (rc != 0) throw std::runtime_error("JPEG does not decode");
    return pic;
}

bool near(Rgb c, Rgb want) {
    return std::abs(c.r - want.r) < 40 && std::abs(c.g - want.g) < 40 && std::abs(c.b - want.b) < 40;
}

// An X client on the shared display: a full-screen window, red on the left half and a
// child on the right half, holding the keyboard focus and listening for keys.
class TestScreen {
public:
    TestScreen(const std::string& display, int width, int height) : width_(width), height_(height) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        const int s = DefaultScreen(d_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0xff0000;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask;
        win_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
        right_ = XCreateSimpleWindow(d_, win_, width / 2, 0, width - width / 2, height, 0, 0, 0x0000ff);
        XMapWindow(d_, right_);
        XMapRaised(d_, win_);
        XSync(d_, False);
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~TestScreen() { XCloseDisplay(d_); }

    void paint_right(unsigned long pixel) {
        XSetWindowBackground(d_, right_, pixel);
        XClearWindow(d_, right_);
        XSync(d_, False);
    }
    std::pair<int, int> pointer() {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    unsigned buttons() {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask);
    }
    bool key_down(KeySym sym) {
        char keys[32];
        XQueryKeymap(d_, keys);
        const KeyCode code = XKeysymToKeycode(d_, sym);
        return keys[code / 8] & (1 << (code % 8));
    }
    // Key events seen so far: "+a" for a press of a, "-a" for its release.
    std::vector<std::string> key_events() {
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != KeyPress && e.type != KeyRelease) continue;
            char buf[8] = {};
            KeySym sym = 0;
            XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
            const char* name = XKeysymToString(sym);
            keys_.push_back((e.type == KeyPress ? "+" : "-") + std::string(name ? name : "?"));
        }
        return keys_;
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    Display* d_ = nullptr;
    Window win_ = 0, right_ = 0;
    int width_, height_;
    std::vector<std::string> keys_;
};

template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

struct Engine {
    Recorder<std::string> events;
    std::unique_ptr<Session> session;
    std::thread thread;

    Engine(const std::shared_ptr<ServiceClient>& service, const std::string& name) {
        const Json reg = service->api("device/register.php", Json{{"name", name}, {"os", "linux"}});
        SessionOptions options;
        options.service = service;
        options.platform = x11::open_platform();  // $DISPLAY, the fixture's
        session = std::make_unique<Session>(
            Creds{reg.at("device_id").get<std::string>(), reg.at("token").get<std::string>()},
            [this](const Json& ev) { events.add(write_json(ev)); }, options);
        thread = std::thread([this] { session->start(); });
    }
    ~Engine() {
        session->shutdown();
        thread.join();
    }
    bool saw(const std::string& ev, std::chrono::milliseconds limit = 5s) const {
        return events.wait([&](const auto& v) { return std::find(v.begin(), v.end(), ev) != v.end(); }, limit);
    }
    bool online() const {
        return events.wait([](const auto& v) { return !v.empty() && v[0].rfind(R"({"ev": "online")", 0) == 0; });
    }
    Bytes next_frame() {
        for (int i = 0; i < 500; ++i) {
            if (auto f = session->get_frame()) return *f;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("no frame");
    }
};

class PairTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay.config.threads = 1;
        relay.start();
        env.set("DISPLAY", xvfb.display());
        service = quick_client(relay.port());
    }
    void TearDown() override {
        relay.server->stop();
        relay.server->wait();
    }

    TrustedCa tls;
    Xvfb xvfb{"1366x768x24"};
    ScopedEnv env;
    TestServer relay{tls.cert};
    std::shared_ptr<ServiceClient> service;
};

TEST_F(PairTest, ViewerSeesTheScreenAndControlsPointerAndKeys) {
    TestScreen screen(xvfb.display(), 1366, 768);
    Engine viewer(service, "viewer");
    Engine shared(service, "shared");
    ASSERT_TRUE(viewer.online());
    ASSERT_TRUE(shared.online());
    const std::string viewer_id = viewer.session->device_id();
    const std::string shared_id = shared.session->device_id();

    // A wrong PIN fails the PIN proof at the target, which refuses it and only counts it.
    const std::string wrong = shared.session->my_pin() == "999999" ? "999998" : "999999";
    viewer.session->connect_to(shared_id, wrong);
    ASSERT_TRUE(viewer.saw(write_json(Json{{"ev", "note"}, {"text", "อีกฝ่ายปฏิเสธการเชื่อมต่อ"}})));
    ASSERT_TRUE(shared.events.wait_count(2));
    EXPECT_EQ(shared.events.items()[1], R"({"ev": "wrong-pin", "count": 1})");

    viewer.session->connect_to(shared_id, shared.session->my_pin());
    ASSERT_TRUE(shared.saw(R"({"ev": "incoming", "from": ")" + viewer_id + R"(", "pake": true})"));
    shared.session->answer(true);
    // Both ends show the same verification code.
    const std::string code = verification_code(viewer.session->my_pub(), shared.session->my_pub());
    EXPECT_TRUE(
        shared.saw(write_json(Json{{"ev", "controlled"}, {"peer", viewer_id}, {"code", code}, {"pake", true}})));
    ASSERT_TRUE(viewer.saw(write_json(Json{{"ev", "viewing"}, {"peer", shared_id}, {"code", code}, {"pake", true}})));
    EXPECT_EQ(viewer.session->key(), shared.session->key());

    // Frames: 1280 wide, height truncated (1280 * 768 / 1366 = 719.6), showing the screen.
    const Picture first = decode_jpeg(viewer.next_frame());
    EXPECT_EQ(first.width, 1280);
    EXPECT_EQ(first.height, 719);
    EXPECT_TRUE(near(first.at(320, 360), {255, 0, 0}));
    EXPECT_TRUE(near(first.at(960, 360), {0, 0, 255}));
    screen.paint_right(0x00ff00);
    EXPECT_TRUE(eventually([&] { return near(decode_jpeg(viewer.next_frame()).at(960, 360), {0, 255, 0}); }));

    // The pointer goes to int(left + x * width), int(top + y * height).
    viewer.session->send_input(Json{{"t", "mm"}, {"x", 0.25}, {"y", 0.5}});
    EXPECT_TRUE(eventually([&] { return screen.pointer() == std::pair{341, 384}; })) << screen.pointer().first;
    viewer.session->send_input(Json{{"t", "mm"}, {"x", 0.999}, {"y", 0.001}});
    EXPECT_TRUE(eventually([&] { return screen.pointer() == std::pair{1364, 0}; }));

    viewer.session->send_input(Json{{"t", "kd"}, {"k", "a"}});
    viewer.session->send_input(Json{{"t", "ku"}, {"k", "a"}});
    viewer.session->send_input(Json{{"t", "kd"}, {"k", "b"}});  // still held when the session ends
    viewer.session->send_input(Json{{"t", "md"}, {"b", "left"}});
    EXPECT_TRUE(eventually([&] { return screen.key_events().size() >= 3 && screen.buttons() != 0; }));
    EXPECT_EQ(screen.key_events(), (std::vector<std::string>{"+a", "-a", "+b"}));
    EXPECT_TRUE(screen.key_down(XK_b));

    // The viewer ends; the shared side resets and lets go of what it held.
    viewer.session->end();
    EXPECT_TRUE(viewer.saw(R"({"ev": "reset"})"));
    ASSERT_TRUE(shared.saw(R"({"ev": "reset"})"));
    EXPECT_TRUE(eventually([&] { return !screen.key_down(XK_b) && screen.buttons() == 0; }));
    EXPECT_EQ(screen.key_events().back(), "-b");
    EXPECT_FALSE(shared.session->key());
    EXPECT_FALSE(viewer.session->key());
}

}  // namespace
}  // namespace tovrel::test
