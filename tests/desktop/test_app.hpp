#pragma once
// An App wired to the local relay, a recording main window, a fixed screen, a recording
// input facility and a clipboard double.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clipboard.hpp"
#include "fake_devices.hpp"
#include "fake_window.hpp"
#include "local_relay.hpp"
#include "session_access.hpp"
#include "desktop/app.hpp"

namespace tovrel {

namespace test {

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

inline AppTimings fast_timings() {
    AppTimings t;
    t.probe_wait = 20ms;
    t.probe_timeout = 500ms;
    t.page_timeout = 2s;
    t.frame_period = 20ms;
    t.draw_timeout = 1s;
    return t;
}

inline RelayTimings fast_relay() {
    RelayTimings t;
    t.retry_wait = 200ms;
    t.ready_wait = 2s;
    t.open_timeout = 5s;
    return t;
}

inline bool is_probe(const std::string& js) { return js.find("getElementById(\"myId\") ?") != std::string::npos; }

struct TestAppOptions {
    bool with_window = true;
    bool page_ready = true;
    AppTimings timings = fast_timings();
    RelayTimings relay = fast_relay();
    std::shared_ptr<ServiceClient> service;  // null: the relay's
    bool start = true;
    bool capture_fails = false;
};

class TestApp {
public:
    explicit TestApp(LocalRelay& relay, const TestAppOptions& o = {}) {
        AppOptions options;
        options.session.service = o.service ? o.service : relay.service();
        options.session.timings = o.relay;
        options.session.share_period = 30ms;
        options.session.chunk_wait = 5s;
        options.session.features.incoming_folder = relay.dir() / "incoming";  // received files wait here
        options.timings = o.timings;
        options.session.open_capture = [fails = o.capture_fails]() -> std::unique_ptr<ScreenCapture> {
            if (fails) throw std::runtime_error("no screen");
            return std::make_unique<FakeCapture>();
        };
        options.session.open_input = [log = input] { return std::make_unique<FakeInput>(log); };
        options.session.open_clipboard = clipboard.opener();
        Creds creds = o.service ? Creds{"dev", "tok"} : relay.register_device();
        app = std::make_unique<App>(std::move(creds), facility, std::move(options));
        if (o.with_window) {
            WindowOptions w;
            w.title = "Tovrel";
            w.bridge = app->bridge_handler();
            main = std::static_pointer_cast<FakeWindow>(facility.create_window(w));
            const bool ready = o.page_ready;
            main->fake_answer_with([ready](const std::string& js) -> Json {
                if (is_probe(js)) return ready ? "ok" : "no";
                return nullptr;
            });
            app->set_window(main);
        }
        if (o.start) app->start_network();
    }

    // Online, and (with a window) the page updates of going online have all landed.
    bool wait_online(std::chrono::milliseconds within = 10s) {
        if (!eventually([&] { return app->get_status()["kind"] == "on" && !app->session().device_id().empty(); },
                        within))
            return false;
        return !main || (main->fake_wait("setStatus(\"on\"", within) && main->fake_wait("\"myPin\"", within));
    }

    Json call(const std::string& op, const Json& args = Json::array()) { return main->fake_call(op, args); }
    Session& session() { return app->session(); }

    FakeFacility facility;
    std::shared_ptr<InputLog> input = std::make_shared<InputLog>();
    FakeClipboardDesk clipboard;
    std::shared_ptr<FakeWindow> main;
    std::unique_ptr<App> app;  // declared last: goes first
};

// viewer asks controlled, controlled accepts; both hold the session key afterwards.
inline void start_session(TestApp& viewer, TestApp& controlled) {
    ASSERT_TRUE(viewer.wait_online());
    ASSERT_TRUE(controlled.wait_online());
    viewer.call("connect_to", Json::array({controlled.session().device_id(), controlled.session().my_pin()}));
    ASSERT_TRUE(controlled.main->fake_wait("show(\"v-incoming\")"));
    controlled.call("answer_incoming", Json::array({true}));
    ASSERT_TRUE(eventually([&] { return viewer.session().key().has_value(); }));
    ASSERT_EQ(viewer.session().key(), controlled.session().key());
}

}  // namespace test
}  // namespace tovrel
