// Two engines paired through a real tovrel-server on a private X display: a viewer that
// decodes video gets VP9 at the screen's own size and a key frame when it asks; one that
// says nothing gets JPEG frames as always.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <turbojpeg.h>

#include <thread>

#include "core/codec/video_codec.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "core/session/session.hpp"
#include "core/wire/video_frame.hpp"
#include "net_test_env.hpp"
#include "test_server.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

// A full-screen window, red on the left half, its right half a child to repaint.
class Screen {
public:
    Screen(const std::string& display, int width, int height) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0xff0000;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        right_ = XCreateSimpleWindow(d_, win_, width / 2, 0, width - width / 2, height, 0, 0, 0x0000ff);
        XMapWindow(d_, right_);
        XMapRaised(d_, win_);
        XSync(d_, False);
    }
    ~Screen() { XCloseDisplay(d_); }
    void paint_right(unsigned long pixel) {
        XSetWindowBackground(d_, right_, pixel);
        XClearWindow(d_, right_);
        XSync(d_, False);
    }

private:
    Display* d_ = nullptr;
    Window win_ = 0, right_ = 0;
};

struct Engine {
    Recorder<std::string> events;
    std::unique_ptr<Session> session;
    std::thread thread;

    Engine(const std::shared_ptr<ServiceClient>& service, const std::string& name, bool decodes_video) {
        const Json reg = service->api("device/register.php", Json{{"name", name}, {"os", "linux"}});
        SessionOptions options;
        options.service = service;
        options.platform = x11::open_platform();
        options.video.decode = decodes_video;
        session = std::make_unique<Session>(
            Creds{reg.at("device_id").get<std::string>(), reg.at("token").get<std::string>()},
            [this](const Json& ev) { events.add(write_json(ev)); }, options);
        thread = std::thread([this] { session->start(); });
    }
    ~Engine() {
        session->shutdown();
        thread.join();
    }
    bool online() const {
        return events.wait([](const auto& v) { return !v.empty() && v[0].rfind(R"({"ev": "online")", 0) == 0; });
    }
    bool saw_prefix(const std::string& prefix) const {
        return events.wait([&](const auto& v) {
            return std::any_of(v.begin(), v.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        });
    }
    Bytes next_frame() {
        for (int i = 0; i < 500; ++i) {
            if (auto f = session->get_frame()) return *f;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("no frame");
    }
};

// The viewer pairs with the sharing end, which accepts.
void pair(Engine& viewer, Engine& shared) {
    ASSERT_TRUE(viewer.online());
    ASSERT_TRUE(shared.online());
    viewer.session->connect_to(shared.session->device_id(), shared.session->my_pin());
    ASSERT_TRUE(shared.saw_prefix(R"({"ev": "incoming")"));
    shared.session->answer(true);
    ASSERT_TRUE(viewer.saw_prefix(R"({"ev": "viewing")"));
}

class VideoPairTest : public ::testing::Test {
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

std::array<int, 3> rgb_at(const VideoPicture& p, int x, int y) {
    const auto* px = &p.bgrx[(std::size_t(y) * p.width + x) * 4];
    return {px[2], px[1], px[0]};
}

bool near(std::array<int, 3> c, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(c[i] - want[i]) > 40) return false;
    return true;
}

TEST_F(VideoPairTest, AViewerThatDecodesGetsVp9AtTheScreensSizeAndKeyFramesWhenItAsks) {
    Screen screen(xvfb.display(), 1366, 768);
    Engine viewer(service, "viewer", true);
    Engine shared(service, "shared", false);
    pair(viewer, shared);

    VideoDecoder decoder(video::Codec::vp9);
    VideoPicture last;
    bool key_seen = false;
    // Decodes frames in order until `want` holds for a decoded picture.
    auto decode_until = [&](auto&& want) {
        for (int i = 0; i < 300; ++i) {
            const Bytes f = viewer.next_frame();
            if (f.size() > 1 && f[0] == 0xFF && f[1] == 0xD8) continue;  // JPEG until the answer to the offer
            const auto v = video::parse(f);
            if (!v) throw std::runtime_error("neither JPEG nor a video frame");
            EXPECT_EQ(v->header.codec, video::Codec::vp9);
            key_seen = key_seen || v->header.key;
            last = decoder.decode(*v);
            if (want(*v)) return true;
        }
        return false;
    };
    ASSERT_TRUE(decode_until([](const video::FrameView&) { return true; }));
    EXPECT_TRUE(key_seen);  // a stream starts with a key frame
    EXPECT_EQ(shared.session->video_codec(), video::Codec::vp9);
    EXPECT_EQ(last.width, 1366);
    EXPECT_EQ(last.height, 768);
    EXPECT_TRUE(near(rgb_at(last, 300, 400), {255, 0, 0}));
    EXPECT_TRUE(near(rgb_at(last, 1000, 400), {0, 0, 255}));

    // A change on the screen arrives in later frames, each building on the one before.
    screen.paint_right(0x00ff00);
    EXPECT_TRUE(decode_until([&](const video::FrameView&) { return near(rgb_at(last, 1000, 400), {0, 255, 0}); }));

    // A new window asks for a key frame: what came before it is dropped, and the next frame
    // taken is a key frame, which a fresh decoder takes.
    viewer.session->request_key_frame();
    screen.paint_right(0xffff00);  // keep frames coming
    VideoDecoder fresh(video::Codec::vp9);
    Bytes f = viewer.next_frame();
    while (f.size() > 1 && f[0] == 0xFF) f = viewer.next_frame();
    const auto v = video::parse(f);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->header.key);
    EXPECT_EQ(fresh.decode(*v).width, 1366);

    // A flood of asks costs at most one key frame a second; the stream goes on.
    int keys = 0, frames = 0;
    const auto flood_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int i = 0; std::chrono::steady_clock::now() < flood_end; ++i) {
        viewer.session->request_key_frame();
        screen.paint_right(i % 2 ? 0x00ff00 : 0xff00ff);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (const auto g = viewer.session->get_frame())
            if (const auto gv = video::parse(*g)) {
                ++frames;
                keys += gv->header.key;
            }
    }
    EXPECT_GE(keys, 1);
    EXPECT_LE(keys, 4);
    EXPECT_EQ(keys, frames);  // every ask drops what is queued: only key frames get through

    // A still screen costs nothing (but the key frame a last ask may still bring).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    while (viewer.session->get_frame()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int still = 0;
    while (viewer.session->get_frame()) ++still;
    EXPECT_EQ(still, 0);

    viewer.session->end();
    ASSERT_TRUE(shared.saw_prefix(R"({"ev": "reset"})"));
    EXPECT_FALSE(shared.session->video_codec());
}

TEST_F(VideoPairTest, TheStreamFollowsTheAreaTheViewerShowsWithAKeyFrameFirst) {
    Screen screen(xvfb.display(), 1366, 768);
    Engine viewer(service, "viewer", true);
    Engine shared(service, "shared", false);
    pair(viewer, shared);
    VideoDecoder decoder(video::Codec::vp9);
    // The next video frame's header, decoded in order; frames keep coming as the right
    // half is repainted.
    int paint = 0;
    auto next_video = [&] {
        for (int i = 0; i < 300; ++i) {
            screen.paint_right(++paint % 2 ? 0x00ff00 : 0x0000ff);
            const Bytes f = viewer.next_frame();
            const auto v = video::parse(f);
            if (!v) continue;  // JPEG until the answer to the offer
            const VideoPicture p = decoder.decode(*v);
            EXPECT_EQ(p.width, v->header.width);
            return v->header;
        }
        throw std::runtime_error("no video frame");
    };
    // A viewer that has said nothing gets the monitor's own size.
    EXPECT_EQ(next_video().width, 1366);

    // A smaller window: the largest size within it, aspect kept, even sides; the first
    // frame of the new size is a key frame.
    viewer.session->show_area(960, 540);
    auto h = next_video();
    for (int i = 0; i < 100 && h.width == 1366; ++i) h = next_video();
    EXPECT_TRUE(h.key);
    EXPECT_EQ(h.width, 960);
    EXPECT_EQ(h.height, 538);
    EXPECT_EQ(shared.session->peer_view_area()->width, 960);
    const auto after = next_video();
    EXPECT_EQ(after.width, 960);
    EXPECT_FALSE(after.key);

    // A window larger than the monitor: back to the monitor's size, never up.
    viewer.session->show_area(2560, 1440);
    h = next_video();
    for (int i = 0; i < 100 && h.width == 960; ++i) h = next_video();
    EXPECT_TRUE(h.key);
    EXPECT_EQ(h.width, 1366);
    EXPECT_EQ(h.height, 768);
}

TEST_F(VideoPairTest, AViewerThatSaysNothingGetsJpegFramesAsAlways) {
    Screen screen(xvfb.display(), 1366, 768);
    Engine viewer(service, "viewer", false);
    Engine shared(service, "shared", false);
    pair(viewer, shared);
    for (int i = 0; i < 5; ++i) {
        const Bytes f = viewer.next_frame();
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f[0], 0xFF);  // a JPEG, 1280 wide as today
        EXPECT_EQ(f[1], 0xD8);
        tjhandle h = tjInitDecompress();
        int w = 0, hgt = 0, sub = 0, cs = 0;
        EXPECT_EQ(tjDecompressHeader3(h, f.data(), f.size(), &w, &hgt, &sub, &cs), 0);
        tjDestroy(h);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(hgt, 719);
        screen.paint_right(i % 2 ? 0x00ff00 : 0x0000ff);
    }
    EXPECT_FALSE(shared.session->video_codec());
}

}  // namespace
}  // namespace tovrel::test
