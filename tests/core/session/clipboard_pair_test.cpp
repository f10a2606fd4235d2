// Clipboard text both ways between two sessions paired through a real tovrel-server, each
// end on a private X display of its own, as other programs there copy and paste.
#include <gtest/gtest.h>

#include <thread>

#include "core/platform/linux/x11/clipboard_x11.hpp"
#include "core/session/session.hpp"
#include "net_test_env.hpp"
#include "test_server.hpp"
#include "x_clipboard.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

// One end with its own display; its capture and clipboard both use it.
struct DeskEnd {
    Xvfb xvfb{"640x480x24"};
    Recorder<std::string> events;
    std::unique_ptr<Session> session;
    std::thread thread;

    DeskEnd(const std::shared_ptr<ServiceClient>& service, const std::string& name, bool clipboard) {
        const Json reg = service->api("device/register.php", Json{{"name", name}, {"os", "linux"}});
        SessionOptions options;
        options.service = service;
        options.input_before_sharing = false;
        options.features.clipboard = clipboard;
        options.open_clipboard = [display = xvfb.display()](ClipboardChanged on_change) {
            return x11::open_clipboard(display, std::move(on_change));
        };
        session = std::make_unique<Session>(
            Creds{reg.at("device_id").get<std::string>(), reg.at("token").get<std::string>()},
            [this](const Json& ev) { events.add(ev.value("ev", "")); }, options);
        thread = std::thread([this] { session->start(); });
    }
    ~DeskEnd() {
        session->shutdown();
        thread.join();
    }
    bool saw(const std::string& ev) const {
        return events.wait([&](const auto& v) { return std::find(v.begin(), v.end(), ev) != v.end(); }, 10s);
    }
    // Copies `text` here again and again until a program on `other`'s display pastes it;
    // the last paste there. A copy again, not a wait: a copy that crossed twice may be
    // applied late over the next one (the last text to arrive wins), and then only a new
    // copy crosses.
    std::optional<std::string> copy_until_pasted_on(const DeskEnd& other, const std::string& text,
                                                    std::size_t piece = 0) const {
        std::optional<std::string> pasted;
        for (const auto end = std::chrono::steady_clock::now() + 10s;
             pasted != text && std::chrono::steady_clock::now() < end;) {
            XClipboardOwner copied(xvfb.display(), text, piece);
            for (int i = 0; i < 25 && pasted != text; ++i) {
                std::this_thread::sleep_for(20ms);
                pasted = paste_clipboard(other.xvfb.display(), 5s);
            }
        }
        return pasted;
    }
};

class ClipboardPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay.config.threads = 1;
        relay.start();
        service = quick_client(relay.port());
    }
    void TearDown() override {
        relay.server->stop();
        relay.server->wait();
    }
    void pair(DeskEnd& viewer, DeskEnd& shared) {
        ASSERT_TRUE(viewer.saw("online"));
        ASSERT_TRUE(shared.saw("online"));
        viewer.session->connect_to(shared.session->device_id(), shared.session->my_pin());
        ASSERT_TRUE(shared.saw("incoming"));
        shared.session->answer(true);
        ASSERT_TRUE(viewer.saw("viewing"));
    }

    TrustedCa tls;
    ScopedEnv env;
    TestServer relay{tls.cert};
    std::shared_ptr<ServiceClient> service;
};

TEST_F(ClipboardPairTest, TextCrossesBothWaysAndTheSwitchStopsIt) {
    DeskEnd viewer(service, "viewer", true);
    DeskEnd shared(service, "shared", true);
    env.set("DISPLAY", shared.xvfb.display());  // the shared end's screen
    pair(viewer, shared);

    // The first copy may come before both ends have greeted and watch their displays.
    EXPECT_EQ(viewer.copy_until_pasted_on(shared, "จากผู้ดู"), "จากผู้ดู");

    EXPECT_EQ(shared.copy_until_pasted_on(viewer, "from the shared screen"), "from the shared screen");
    const std::string big(max_clipboard_text_bytes, 'b');
    EXPECT_EQ(viewer.copy_until_pasted_on(shared, big, 65'536), big);  // in INCR pieces, as toolkits do

    // Off on the receiving end: what the viewer copies is not applied there.
    shared.session->set_clipboard_sharing(false);
    {
        XClipboardOwner copied(viewer.xvfb.display(), "while off");
        std::this_thread::sleep_for(500ms);  // time enough to cross, were it sent
        EXPECT_NE(paste_clipboard(shared.xvfb.display(), 5s), "while off");
    }
    // Off on the copying end: nothing is sent.
    shared.session->set_clipboard_sharing(true);
    viewer.session->set_clipboard_sharing(false);
    {
        XClipboardOwner copied(viewer.xvfb.display(), "off at the viewer");
        std::this_thread::sleep_for(500ms);
        EXPECT_NE(paste_clipboard(shared.xvfb.display(), 5s), "off at the viewer");
    }
    viewer.session->set_clipboard_sharing(true);
    EXPECT_EQ(viewer.copy_until_pasted_on(shared, "on again"), "on again");
}

}  // namespace
}  // namespace tovrel::test
