// The App going online: status texts, the page readiness probe, the ID and PIN updates,
// reconnects, the escaped-error status and the window operations.
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "test_app.hpp"
#include "desktop/page_script.hpp"

namespace tovrel::test {
namespace {

const std::string online = "ออนไลน์ — พร้อมรับการเชื่อมต่อ";

TEST(AppStartup, GoesOnlineWithStatusesThenIdTitleAndPinInOneUpdate) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());
    const std::string id = t.session().device_id();
    EXPECT_EQ(id, t.session().creds().device_id);

    ASSERT_TRUE(t.main->fake_wait(set_status_js("on", online)));
    EXPECT_TRUE(t.main->fake_wait(set_status_js("busy", "กำลังขอ ticket...")));
    EXPECT_TRUE(t.main->fake_wait(set_status_js("busy", "กำลังเชื่อมต่อ relay...")));
    const auto update = t.main->fake_wait("\"myPin\"");
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, "document.getElementById(\"myId\").textContent = \"" + id +
                           "\";document.getElementById(\"barTitle\").textContent = \"Tovrel \\u2014 " + id +
                           "\";document.getElementById(\"myPin\").textContent = \"" + t.session().my_pin() + "\";");
    EXPECT_EQ(t.main->fake_count(is_probe), 1u);  // the page answered "ok" at once

    EXPECT_EQ(t.app->get_status(), (Json{{"kind", "on"}, {"text", online}}));
    const std::string pin = t.session().my_pin();
    ASSERT_EQ(pin.size(), 6u);
    EXPECT_NE(pin[0], '0');
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
}

TEST(AppStartup, PageNeverReadyGetsTenProbesThenTheUpdatesAnyway) {
    LocalRelay relay;
    TestAppOptions o;
    o.page_ready = false;
    o.timings.probe_wait = 40ms;
    TestApp t(relay, o);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.main->fake_wait("\"myPin\"", 10s));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(t.main->fake_count(is_probe), 10u);
    EXPECT_GE(waited, 10 * 40ms);  // the tenth "no" is waited for too
    EXPECT_TRUE(t.wait_online());
}

TEST(AppStartup, ProbesThatFailCountAsNotReady) {
    LocalRelay relay;
    TestAppOptions o;
    o.timings.probe_wait = 5ms;
    TestApp t(relay, o);
    t.main->fake_answer_with([](const std::string& js) -> Json {
        if (is_probe(js)) throw WindowError("page not loaded");
        return nullptr;
    });
    ASSERT_TRUE(t.main->fake_wait("\"myPin\"", 10s));
    EXPECT_EQ(t.main->fake_count(is_probe), 10u);
}

TEST(AppStartup, WithoutAWindowUpdatesAreDroppedAndTheClientStillGoesOnline) {
    LocalRelay relay;
    TestAppOptions o;
    o.with_window = false;
    o.timings.probe_wait = 1ms;
    TestApp t(relay, o);
    ASSERT_TRUE(t.wait_online());
    EXPECT_TRUE(t.facility.fake_windows().empty());
    // A window set later receives what comes after, and probes nothing from before.
    WindowOptions w;
    w.bridge = t.app->bridge_handler();
    auto main = std::static_pointer_cast<FakeWindow>(t.facility.create_window(w));
    t.app->set_window(main);
    t.app->show_status("on", "x");
    EXPECT_TRUE(main->fake_wait(set_status_js("on", "x")));
    EXPECT_EQ(main->fake_count(is_probe), 0u);
}

TEST(AppStartup, FailedCycleShowsTheCutReasonWithoutQuotesAndRetries) {
    LocalRelay relay;  // TestApp wants one; this App never reaches it
    const ServerCert cert = relay.ca().issue("fake-service");
    // A ticket whose relay URL is no wss URL: the error text quotes it, single quotes and all.
    const std::string url = "ftp://it's-'quoted'-" + std::string("ทดสอบ") + std::string(80, 'x');
    FakeService service(cert.cert, cert.key, [&](const HttpRequest&) {
        return HttpReply{200, write_json(Json{{"ticket", "t"}, {"relay_url", url}})};
    });
    ServiceConfig config;
    config.host = "127.0.0.1:" + std::to_string(service.port());
    config.profile = RetryProfile{1, 2s, 0ms};

    TestAppOptions o;
    o.service = std::make_shared<ServiceClient>(config);
    o.relay.retry_wait = 1s;
    TestApp t(relay, o);

    const std::string error = "relay_url is not a wss URL: " + url;
    std::string cut;  // the first 60 code points
    for (std::size_t i = 0, n = 0; i < error.size() && n < 60; ++n) {
        const auto c = static_cast<unsigned char>(error[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        cut += error.substr(i, len);
        i += len;
    }
    ASSERT_NE(cut.find("ทดสอบ"), std::string::npos);
    std::string unquoted;
    for (char c : cut)
        if (c != '\'') unquoted += c;
    const std::string expected = "เชื่อมต่อใหม่ใน 5 วิ... (" + unquoted + ")";

    ASSERT_TRUE(t.main->fake_wait(set_status_js("off", expected)));
    const Json status = t.app->get_status();
    EXPECT_EQ(status["kind"], "off");
    EXPECT_EQ(status["text"], expected);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(eventually([&] { return service.requests().size() >= 2; }));  // a new cycle after the wait
}

TEST(AppStartup, AnErrorEscapingTheRelayLoopLeavesTheSystemFailureStatus) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());
    t.app->net_thread();  // a second loop cannot start: that error escapes it
    const Json status = t.app->get_status();
    EXPECT_EQ(status["kind"], "off");
    EXPECT_EQ(status["text"].get<std::string>().rfind("❌ ระบบขัดข้อง: ", 0), 0u);
    EXPECT_TRUE(t.main->fake_wait("setStatus(\"off\""));
}

TEST(AppStartup, StatusKeepsQuotesWhileThePageGetsThemRemoved) {
    LocalRelay relay;
    TestAppOptions o;
    o.start = false;
    TestApp t(relay, o);
    t.app->show_status("off", "it's 'here'");
    EXPECT_EQ(t.call("get_status"), (Json{{"kind", "off"}, {"text", "it's 'here'"}}));
    EXPECT_TRUE(t.main->fake_wait("setStatus(\"off\", \"its here\");"));
}

TEST(AppStartup, WindowOperations) {
    LocalRelay relay;
    TestApp t(relay);
    ASSERT_TRUE(t.wait_online());

    t.call("minimize");
    EXPECT_EQ(t.main->fake_minimized(), 1);

    t.call("copy_id");
    EXPECT_EQ(t.main->fake_count("async:await navigator.clipboard.writeText(\"" + t.session().device_id() + "\");"),
              1u);

    EXPECT_THROW(t.call("no_such_op"), std::invalid_argument);
    EXPECT_THROW(t.call("connect_to", Json::array({"only-target"})), std::invalid_argument);

    t.call("close_app");
    EXPECT_FALSE(t.session().running());
    EXPECT_FALSE(t.main->alive());
}

TEST(AppStartup, CopyIdWithoutAWindowFailsTheCall) {
    LocalRelay relay;
    TestAppOptions o;
    o.with_window = false;
    o.start = false;
    TestApp t(relay, o);
    EXPECT_THROW(t.app->copy_id(), std::runtime_error);
    EXPECT_NO_THROW(t.app->minimize());
    EXPECT_NO_THROW(t.app->run_page_update("x"));
}

}  // namespace
}  // namespace tovrel::test
