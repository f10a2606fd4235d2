// Sessions between Apps through the local relay: requesting, the PIN check, answering,
// the control handlers and reset, the binary channel, the viewer window and its input.
#include <gtest/gtest.h>

#include "core/codec/jpeg_header.hpp"
#include "core/codec/screen_jpeg.hpp"
#include "core/crypto/seal.hpp"
#include "core/crypto/verification_code.hpp"
#include "core/wire/video_frame.hpp"
#include "test_app.hpp"
#include "desktop/page_script.hpp"
#include "desktop/viewer_page.hpp"

namespace tovrel::test {
namespace {

const std::string online = "ออนไลน์ — พร้อมรับการเชื่อมต่อ";

const std::string viewer_ended = "showEnded(" + page_literal("การเชื่อมต่อสิ้นสุดแล้ว") + ");";

Bytes small_jpeg(std::uint8_t shade) {
    std::vector<std::uint8_t> pixels(32 * 24 * 4, shade);
    JpegEncoder encoder;
    return encoder.compress(BgrxFrame{32, 24, 32 * 4, pixels.data()}, 50);
}

std::string draw_of(const Bytes& frame) { return "drawFrame(" + js_string(base64_encode(frame)) + ");"; }

// Scripts of a window after the first one containing `fragment`.
std::vector<std::string> scripts_after(const FakeWindow& w, const std::string& fragment) {
    const auto all = w.fake_scripts();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const std::string& s) { return s.find(fragment) != std::string::npos; });
    return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, all.end());
}

Bytes sealed_json(const SessionKey& key, const Json& v) {
    const std::string text = write_json(v);
    return seal_message(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(AppSession, RequestAcceptViewAndEnd) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    ASSERT_TRUE(a.wait_online());
    ASSERT_TRUE(b.wait_online());
    const std::string a_id = a.session().device_id(), b_id = b.session().device_id();

    a.call("connect_to", Json::array({b_id, b.session().my_pin()}));
    EXPECT_EQ(a.session().peer_id(), b_id);
    EXPECT_EQ(a.app->get_status()["text"], "กำลังขอเชื่อมต่อ...");
    EXPECT_TRUE(a.main->fake_wait(show_js("v-session") + set_text_js("sessId", b_id) +
                                  set_text_js("sessRole", "กำลังดูหน้าจอเครื่อง " + b_id)));

    ASSERT_TRUE(
        b.main->fake_wait("window._incFrom = \"" + a_id + "\";" + set_text_js("incId", a_id) + show_js("v-incoming")));
    EXPECT_FALSE(b.session().role());  // a request on screen changes no session field
    b.call("answer_incoming", Json::array({true}));
    EXPECT_EQ(b.session().role(), "controlled");
    EXPECT_FALSE(b.session().peer_id());  // the controlled end never learns it

    ASSERT_TRUE(eventually([&] { return a.session().key().has_value(); }));
    EXPECT_EQ(a.session().role(), "viewer");
    EXPECT_EQ(a.session().key(), b.session().key());
    EXPECT_TRUE(a.main->fake_wait(show_js("v-session") + set_text_js("sessRole", "กำลังดูหน้าจอ") +
                                  set_text_js("sessText", "กำลังรับภาพ...")));

    // The viewer window, and frames drawn into it by the pump.
    const auto viewer = a.facility.fake_wait_window(2);
    ASSERT_TRUE(viewer);
    // Both main pages and the viewer's title show the same verification code.
    const std::string code = code_text(verification_code(a.session().my_pub(), b.session().my_pub()));
    EXPECT_TRUE(a.main->fake_wait(set_text_js("sessCode", code + " — ต้องตรงกับของอีกฝ่าย")));
    EXPECT_TRUE(b.main->fake_wait(set_text_js("sessCode", code + " — ต้องตรงกับของอีกฝ่าย")));
    EXPECT_EQ(viewer->fake_options.title, "Tovrel Viewer — " + b_id + " — " + code);
    EXPECT_EQ(viewer->fake_options.width, 1150);
    EXPECT_EQ(viewer->fake_options.height, 720);
    EXPECT_EQ(viewer->fake_options.background, "#000000");
    ASSERT_TRUE(std::holds_alternative<PageHtml>(viewer->fake_options.content));
    EXPECT_EQ(std::get<PageHtml>(viewer->fake_options.content).html, viewer_page);
    const auto drawn = viewer->fake_wait("drawFrame(\"/9j/");  // base64 of a JPEG
    ASSERT_TRUE(drawn);
    const std::string b64 = drawn->substr(11, drawn->size() - 11 - 3);
    const Bytes jpeg = base64_decode(b64);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    // Both desktops take video: B streams VP9 at its screen's own size (320x180 here, where
    // its JPEG frames are 1280 wide), which A's pump decodes and draws.
    EXPECT_TRUE(eventually([&] { return b.session().video_codec() == video::Codec::vp9; }));
    EXPECT_TRUE(eventually([&] {
        for (const auto& js : viewer->fake_scripts()) {
            if (js.rfind("drawFrame(\"", 0) != 0) continue;
            const auto size = jpeg_size(base64_decode(js.substr(11, js.size() - 11 - 3)));
            if (size && size->width == 320 && size->height == 180) return true;
        }
        return false;
    }));

    // Input from the viewer page reaches B's input facility.
    viewer->fake_call("input", Json::array({Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.25}}}));
    viewer->fake_call("input", Json::array({Json{{"t", "md"}, {"b", "right"}}}));
    viewer->fake_call("input", Json::array({Json{{"t", "kd"}, {"k", "a"}}}));
    ASSERT_TRUE(eventually([&] { return b.input->get().size() >= 3; }));
    EXPECT_EQ(b.input->get(), (std::vector<std::string>{"move 500 125", "down right", "press a"}));

    // A ends: both reset; what B still held is let go.
    a.call("end_session");
    EXPECT_FALSE(a.session().key());
    EXPECT_FALSE(a.session().role());
    EXPECT_FALSE(a.session().peer_id());
    ASSERT_TRUE(eventually([&] { return !b.session().key(); }));
    EXPECT_TRUE(eventually([&] {
        const auto log = b.input->get();
        return std::count(log.begin(), log.end(), "release a") == 1 &&
               std::count(log.begin(), log.end(), "up right") == 1;
    }));
    EXPECT_TRUE(b.main->fake_wait(show_js("v-main")));
    EXPECT_EQ(b.app->get_status(), (Json{{"kind", "on"}, {"text", online}}));

    // Input in the still-open viewer is not sent once the session is over.
    const auto count = b.input->get().size();
    viewer->fake_call("input", Json::array({Json{{"t", "kd"}, {"k", "b"}}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.input->get().size(), count);
    EXPECT_TRUE(viewer->alive());  // the program never closes it
}

// One viewer per viewing session: a repeated "viewing" opens no second window or pump; the
// end leaves the window open with a notice over the last picture, and nothing after it.
TEST(AppSession, ViewerIsOnePerSessionAndShowsTheEnd) {
    LocalRelay relay;
    TestApp a(relay);
    TestAppOptions quiet;
    quiet.capture_fails = true;  // the slot holds only what the test puts there
    TestApp b(relay, quiet);
    start_session(a, b);
    const auto viewer = a.facility.fake_wait_window(2);
    ASSERT_TRUE(viewer);
    const Bytes first = small_jpeg(0x10);
    SessionTestAccess::put_frame(a.session(), first);
    ASSERT_TRUE(viewer->fake_wait(draw_of(first)));

    // What a second accepted message reports while viewing.
    a.session().emit(Json{{"ev", "viewing"}, {"peer", b.session().device_id()}});
    ASSERT_TRUE(a.main->fake_wait(set_text_js("sessText", "กำลังรับภาพ..."), 5s, 2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.facility.fake_windows().size(), 2u);
    const Bytes second = small_jpeg(0x20);
    SessionTestAccess::put_frame(a.session(), second);
    ASSERT_TRUE(viewer->fake_wait(draw_of(second)));

    a.call("end_session");
    ASSERT_TRUE(viewer->fake_wait(viewer_ended));
    SessionTestAccess::put_frame(a.session(), small_jpeg(0x30));
    std::this_thread::sleep_for(200ms);  // ten pump periods
    EXPECT_EQ(scripts_after(*viewer, viewer_ended), std::vector<std::string>{});
    EXPECT_EQ(viewer->fake_count(viewer_ended), 1u);
    EXPECT_TRUE(viewer->alive());
}

// A session that ends and a new one that starts within one pump period: the old window
// gets the notice and then nothing, neither frames nor a say in the new session's input.
TEST(AppSession, ANewSessionNeverReachesAnOldViewer) {
    LocalRelay relay;
    TestApp a(relay);
    TestAppOptions quiet;
    quiet.capture_fails = true;
    TestApp b(relay, quiet);
    start_session(a, b);
    const auto old_viewer = a.facility.fake_wait_window(2);
    ASSERT_TRUE(old_viewer);

    // The events of an end and a new start back to back; the session stays keyed throughout.
    a.session().emit(Json{{"ev", "reset"}});
    a.session().emit(Json{{"ev", "viewing"}, {"peer", b.session().device_id()}});
    const auto new_viewer = a.facility.fake_wait_window(3);
    ASSERT_TRUE(new_viewer);
    ASSERT_TRUE(old_viewer->fake_wait(viewer_ended));

    for (std::uint8_t shade : {0x40, 0x50, 0x60}) {
        const Bytes frame = small_jpeg(shade);
        SessionTestAccess::put_frame(a.session(), frame);
        ASSERT_TRUE(new_viewer->fake_wait(draw_of(frame)));
    }
    EXPECT_EQ(scripts_after(*old_viewer, viewer_ended), std::vector<std::string>{});

    old_viewer->fake_call("input", Json::array({Json{{"t", "kd"}, {"k", "x"}}}));
    new_viewer->fake_call("input", Json::array({Json{{"t", "kd"}, {"k", "y"}}}));
    ASSERT_TRUE(eventually([&] { return !b.input->get().empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.input->get(), std::vector<std::string>{"press y"});
}

TEST(AppSession, WrongPinIsRefusedAndNeverShownMissingPinIsShown) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    ASSERT_TRUE(a.wait_online());
    ASSERT_TRUE(b.wait_online());
    std::string wrong = b.session().my_pin();
    wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);

    a.call("connect_to", Json::array({b.session().device_id(), wrong}));
    ASSERT_TRUE(a.main->fake_wait(set_text_js("note", "อีกฝ่ายปฏิเสธการเชื่อมต่อ")));
    EXPECT_EQ(b.main->fake_count("v-incoming"), 0u);
    EXPECT_FALSE(a.session().peer_id());

    // Handed straight to the handler: a PIN of another type, then no PIN, then the right PIN.
    b.main->fake_clear();
    SessionTestAccess::control(b.session(),
                               Json{{"type", "incoming"}, {"from", "X"}, {"pin", std::stoi(b.session().my_pin())}});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.main->fake_count("v-incoming"), 0u);
    SessionTestAccess::control(b.session(), Json{{"type", "incoming"}, {"from", "Y"}});
    EXPECT_TRUE(b.main->fake_wait("window._incFrom = \"Y\";" + set_text_js("incId", "Y") + show_js("v-incoming")));
    EXPECT_FALSE(b.session().peer_id());
    SessionTestAccess::control(b.session(), Json{{"type", "incoming"}, {"from", "Z"}, {"pin", b.session().my_pin()}});
    EXPECT_TRUE(b.main->fake_wait("window._incFrom = \"Z\";"));
}

// The PIN in the clear, as an older target needs: the session works and both main pages
// say it is the less protected kind before the code.
TEST(AppSession, ThePinInTheClearMarksTheSessionAtBothEnds) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    ASSERT_TRUE(a.wait_online());
    ASSERT_TRUE(b.wait_online());
    a.call("connect_to", Json::array({b.session().device_id(), b.session().my_pin(), true}));
    ASSERT_TRUE(b.main->fake_wait(show_js("v-incoming")));
    b.call("answer_incoming", Json::array({true}));
    ASSERT_TRUE(eventually([&] { return a.session().key().has_value(); }));
    const std::string code = code_text(verification_code(a.session().my_pub(), b.session().my_pub()));
    const std::string marked = "⚠️ รุ่นเก่า: relay เห็น PIN · " + code +
                               " — ต้องตรงกับของอีกฝ่าย";
    EXPECT_TRUE(a.main->fake_wait(set_text_js("sessCode", marked)));
    EXPECT_TRUE(b.main->fake_wait(set_text_js("sessCode", marked)));
}

TEST(AppSession, RefusalOfflineTargetAndRelayErrorsReachTheNote) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    ASSERT_TRUE(a.wait_online());
    ASSERT_TRUE(b.wait_online());

    a.call("connect_to", Json::array({b.session().device_id(), b.session().my_pin()}));
    ASSERT_TRUE(b.main->fake_wait("v-incoming"));
    b.call("answer_incoming", Json::array({false}));
    EXPECT_FALSE(b.session().role());
    ASSERT_TRUE(a.main->fake_wait(set_text_js("note", "อีกฝ่ายปฏิเสธการเชื่อมต่อ")));

    a.call("connect_to", Json::array({"nobody-here", "123456"}));
    ASSERT_TRUE(a.main->fake_wait(set_text_js("note", "เครื่องปลายทางไม่ออนไลน์")));
    EXPECT_FALSE(a.session().peer_id());

    a.call("connect_to", Json::array({a.session().device_id(), "123456"}));  // the relay refuses a self-request
    ASSERT_TRUE(a.main->fake_wait(set_text_js("note", "that is this device")));
    EXPECT_EQ(a.app->get_status()["kind"], "on");
}

// Each control message and the page updates it makes, beyond the first `skip` scripts.
struct HandlerCase {
    const char* name;
    Json msg;
    std::vector<std::string> scripts;  // every update, in any order
};

TEST(AppSession, ControlHandlersAndReset) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());
    const std::string reset_view = show_js("v-main");
    const std::string reset_status = set_status_js("on", online);
    const std::vector<HandlerCase> cases = {
        {"error without text", Json{{"type", "error"}}, {reset_view, reset_status, set_text_js("note", "ผิดพลาด")}},
        {"error with empty text",
         Json{{"type", "error"}, {"error", ""}},
         {reset_view, reset_status, set_text_js("note", "")}},
        {"error with awkward text",
         Json{{"type", "error"}, {"error", "it's \"x\"\\</script>\u2028"}},
         {reset_view, reset_status, set_text_js("note", "it's \"x\"\\</script>\u2028")}},
        {"rejected",
         Json{{"type", "rejected"}},
         {reset_view, reset_status, set_text_js("note", "อีกฝ่ายปฏิเสธการเชื่อมต่อ")}},
        {"offline", Json{{"type", "offline"}}, {reset_view, reset_status, set_text_js("note", "เครื่องปลายทางไม่ออนไลน์")}},
        {"ended while idle", Json{{"type", "ended"}}, {reset_view, reset_status}},
        {"chat without sender", Json{{"type", "chat"}}, {"addChat(\"\", \"\", false);"}},
        {"chat",
         Json{{"type", "chat"}, {"from", "P"}, {"text", "สวัสดี"}},
         {"addChat(\"P\", " + page_literal("สวัสดี") + ", false);"}},
        {"client-to-relay kind", Json{{"type", "accept"}}, {}},
        {"unknown kind", Json{{"type", "zzz"}}, {}},
        {"no kind", Json{{"x", 1}}, {}},
        {"key", Json{{"type", "key"}, {"pub", "abc"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.main->fake_clear();
        SessionTestAccess::control(t.session(), c.msg);
        for (const auto& s : c.scripts) EXPECT_TRUE(t.main->fake_wait(s, 2s)) << s;
        std::this_thread::sleep_for(30ms);
        const auto scripts = t.main->fake_scripts();
        EXPECT_EQ(scripts.size(), c.scripts.size()) << testing::PrintToString(scripts);
    }
    EXPECT_EQ(t.session().peer_pub(), "abc");

    // Messages a handler cannot use fail the cycle.
    EXPECT_THROW(SessionTestAccess::control(t.session(), Json::array({1})), std::runtime_error);
    EXPECT_THROW(SessionTestAccess::control(t.session(), Json{{"type", "key"}}), std::runtime_error);
    EXPECT_THROW(SessionTestAccess::control(t.session(), Json{{"type", "incoming"}}), std::runtime_error);
}

TEST(AppSession, AcceptedWithoutAPeerKeyFailsAndOpensNoViewer) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());
    EXPECT_THROW(SessionTestAccess::control(t.session(), Json{{"type", "accepted"}}), std::runtime_error);
    EXPECT_EQ(t.session().role(), "viewer");
    EXPECT_FALSE(t.session().key());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.facility.fake_windows().size(), 1u);
}

TEST(AppSession, AnsweringWithoutAPeerKeyRefusesAndFailsTheCall) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());
    SessionTestAccess::control(t.session(), Json{{"type", "incoming"}, {"from", "P"}});
    ASSERT_TRUE(t.main->fake_wait(show_js("v-incoming")));
    try {
        t.call("answer_incoming", Json::array({true}));
        ADD_FAILURE() << "answering without the peer's key succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no public key from the peer");
    }
    // Never controlled: no key, no role, no share loop, and the input facility untouched.
    EXPECT_FALSE(t.session().role());
    EXPECT_FALSE(t.session().key());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(t.session().has_injector());
    EXPECT_EQ(t.main->fake_count("drawFrame"), 0u);
}

TEST(AppSession, OperationsBeforeTheRelayLoopFailWithTheDesktopsText) {
    LocalRelay relay;
    TestAppOptions o;
    o.start = false;
    TestApp t(relay, o);
    for (const auto& [op, args] :
         {std::pair{"connect_to", Json::array({"T", "123456"})}, std::pair{"answer_incoming", Json::array({true})},
          std::pair{"end_session", Json::array()}}) {
        SCOPED_TRACE(op);
        try {
            t.call(op, args);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not connected to the relay yet");
        }
    }
    EXPECT_FALSE(t.session().peer_id());
    EXPECT_EQ(t.main->fake_count("v-session"), 0u);
}

// The desktop offers the clipboard: copies cross both ways, and the page's switch is the
// session's.
TEST(AppSession, ClipboardCrossesBothWaysAndThePageSwitchesIt) {
    LocalRelay relay;
    TestApp a(relay);
    TestApp b(relay);
    start_session(a, b);
    // Each end sends only once the other has greeted; copy until the first text crosses.
    ASSERT_TRUE(eventually([&] {
        a.clipboard.copy("จาก A");
        return b.clipboard.wait_set(1, 200ms);
    }));
    EXPECT_EQ(b.clipboard.set().back().text, "จาก A");
    b.clipboard.copy("from B");
    ASSERT_TRUE(a.clipboard.wait_set(1));
    EXPECT_EQ(a.clipboard.set().back().text, "from B");

    EXPECT_TRUE(a.session().clipboard_sharing());
    a.call("set_clipboard_sharing", Json::array({false}));
    EXPECT_FALSE(a.session().clipboard_sharing());
    a.call("set_clipboard_sharing", Json::array({true}));
    EXPECT_TRUE(a.session().clipboard_sharing());
}

TEST(AppSession, BinaryChannelRouting) {
    LocalRelay relay;
    TestApp a(relay);
    TestAppOptions quiet;
    quiet.capture_fails = true;  // B shares nothing, so A's slot holds only what the test puts there
    TestApp b(relay, quiet);
    a.facility.fake_fail_create(true);  // no viewer window, so no pump takes from the slot
    start_session(a, b);
    EXPECT_EQ(a.session().role(), "viewer");  // a viewer window that failed leaves the session as it is
    EXPECT_EQ(a.facility.fake_windows().size(), 1u);
    const SessionKey key = *a.session().key();

    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0x00, 0x01};
    SessionTestAccess::media(a.session(), encrypt(key, jpeg));
    EXPECT_EQ(a.call("get_frame"), base64_encode(jpeg));
    EXPECT_EQ(a.call("get_frame"), nullptr);

    // Input events at the viewing end are discarded and make no injector.
    SessionTestAccess::media(a.session(), sealed_json(key, Json{{"t", "kd"}, {"k", "a"}}));
    EXPECT_EQ(a.call("get_frame"), nullptr);
    EXPECT_FALSE(a.session().has_injector());

    // JSON objects of kinds this end does not take and other JSON are dropped: no picture.
    SessionTestAccess::media(a.session(), sealed_json(key, Json{{"t", "zz"}}));
    EXPECT_EQ(a.call("get_frame"), nullptr);
    SessionTestAccess::media(a.session(), sealed_json(key, Json::array({1})));
    EXPECT_EQ(a.call("get_frame"), nullptr);

    // What does not open is dropped: a short 0x46 message, another key, a chunk of no transfer.
    SessionTestAccess::media(a.session(), Bytes{0x46, 0x01, 0x41});
    SessionKey other = key;
    other[0] ^= 1;
    SessionTestAccess::media(a.session(), encrypt(other, jpeg));
    Bytes chunk = {0x46, 2, 'n', 'o'};
    const Bytes blob = encrypt(key, jpeg);
    chunk.insert(chunk.end(), blob.begin(), blob.end());
    SessionTestAccess::media(a.session(), chunk);
    EXPECT_EQ(a.call("get_frame"), nullptr);

    // Sealed chat.
    SessionTestAccess::media(a.session(), sealed_json(key, Json{{"t", "chatmsg"}, {"s", "</script>"}}));
    EXPECT_TRUE(a.main->fake_wait("addChat(\"\", \"\\u003c/script>\", false);"));

    // The controlled end applies input, making its injector on the first event.
    EXPECT_FALSE(b.session().has_injector());
    SessionTestAccess::media(b.session(), sealed_json(key, Json{{"t", "mw"}, {"dy", 2}}));
    ASSERT_TRUE(SessionTestAccess::input_idle(b.session()));
    EXPECT_TRUE(b.session().has_injector());
    EXPECT_EQ(b.input->get(), std::vector<std::string>{"scroll 2"});

    // Without a session key everything is dropped.
    a.call("end_session");
    SessionTestAccess::media(a.session(), encrypt(key, jpeg));
    EXPECT_EQ(a.call("get_frame"), nullptr);
}

}  // namespace
}  // namespace tovrel::test
