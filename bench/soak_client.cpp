#include "soak_client.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "core/crypto/seal.hpp"
#include "core/identity/credentials.hpp"
#include "core/net/service_client.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "screen_marker.hpp"
#include "desktop/app.hpp"

namespace tovrel::bench {

using Clock = std::chrono::steady_clock;

namespace {

// The same epoch in every process of the soak: the marker holds milliseconds of the
// system's monotonic clock, which all processes share.
double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

void count_frame(const std::string& js, PageCounters& c) {
    // drawFrame("<base64>");
    const auto open = js.find('"'), close = js.rfind('"');
    if (open == std::string::npos || close <= open) return;
    ++c.frames;
    try {
        const Bytes jpeg = base64_decode(std::string_view(js).substr(open + 1, close - open - 1));
        const auto shown = test::read_marker(jpeg, 1.0);
        if (!shown) {
            ++c.unreadable;
            return;
        }
        // The marker keeps 24 bits of milliseconds.
        const long now = static_cast<long>(now_ms()) & 0xFFFFFF;
        long age = now - static_cast<long>(*shown);
        if (age < 0) age += 0x1000000;
        c.age_sum_ms += age;
        long seen = c.oldest_ms;
        while (age > seen && !c.oldest_ms.compare_exchange_weak(seen, age)) {
        }
    } catch (...) {
        ++c.unreadable;
    }
}

}  // namespace

Json CountingWindow::eval(const std::string& js, std::chrono::milliseconds) {
    if (!alive_) throw WindowError("window is gone");
    if (js.find("getElementById(\"myId\") ?") != std::string::npos) return "ok";
    if (viewer_) {
        if (js.rfind("drawFrame(", 0) == 0) count_frame(js, counters_);
        return nullptr;
    }
    if (js.find("addChat(") != std::string::npos) ++counters_.chats;
    if (js.find("show(\"v-incoming\")") != std::string::npos) ++counters_.incoming;
    return nullptr;
}

std::shared_ptr<Window> CountingFacility::create_window(const WindowOptions& options) {
    std::lock_guard lock(mu_);
    auto w = std::make_shared<CountingWindow>(options.bridge, have_main_, counters);
    if (have_main_) viewer_ = w;
    have_main_ = true;
    return w;
}

std::optional<std::filesystem::path> CountingFacility::open_file(Window&, const std::string&) {
    std::lock_guard lock(mu_);
    return std::exchange(next_open_, std::nullopt);
}

std::optional<std::filesystem::path> CountingFacility::save_file(Window&, const std::string&,
                                                                 const std::string& suggested_name) {
    std::lock_guard lock(mu_);
    return saves_ / (std::to_string(++saved_) + "-" + suggested_name);
}

void CountingFacility::next_open(std::filesystem::path p) {
    std::lock_guard lock(mu_);
    next_open_ = std::move(p);
}

std::shared_ptr<CountingWindow> CountingFacility::latest_viewer() {
    std::lock_guard lock(mu_);
    return viewer_;
}

int run_soak_client(const std::string& service_host, const std::filesystem::path& saves) {
    std::filesystem::create_directories(saves);
    ServiceConfig config;
    config.host = service_host;
    config.profile = desktop_profile;
    auto service = std::make_shared<ServiceClient>(config);
    Creds creds = ensure_registered(ClientKind::desktop, *service);

    CountingFacility facility(saves);
    AppOptions options;
    options.session.service = service;
    options.session.platform = x11::open_platform();
    auto app = std::make_unique<App>(std::move(creds), facility, std::move(options));
    WindowOptions main_window;
    main_window.bridge = app->bridge_handler();
    app->set_window(facility.create_window(main_window));
    app->start_network();

    auto print = [](const Json& j) { std::cout << write_json(j) << std::endl; };
    std::string line;
    while (std::getline(std::cin, line)) {
        Json cmd;
        try {
            cmd = read_json(line);
        } catch (const std::exception& e) {
            print(Json{{"reply", nullptr}, {"error", e.what()}});
            continue;
        }
        const std::string op = cmd.value("op", "");
        try {
            Json r{{"reply", op}};
            if (op == "status") {
                const auto& c = facility.counters;
                const long readable = c.frames - c.unreadable;
                r["online"] = app->get_status()["kind"] == "on" && !app->session().device_id().empty();
                r["device_id"] = app->session().device_id();
                r["pin"] = app->session().my_pin();
                r["role"] = app->session().role() ? Json(*app->session().role()) : Json();
                r["keyed"] = app->session().key().has_value();
                r["frames"] = c.frames.load();
                r["unreadable"] = c.unreadable.load();
                r["mean_age_ms"] = readable > 0 ? c.age_sum_ms / readable : 0;
                r["oldest_ms"] = c.oldest_ms.load();
                r["chats"] = c.chats.load();
                r["incoming"] = c.incoming.load();
            } else if (op == "connect_to") {
                app->bridge("connect_to", Json::array({cmd["target"], cmd["pin"]}));
            } else if (op == "answer") {
                app->bridge("answer_incoming", Json::array({true}));
            } else if (op == "end") {
                app->bridge("end_session", Json::array());
            } else if (op == "chat") {
                app->bridge("send_chat", Json::array({cmd["text"]}));
            } else if (op == "send_file") {
                facility.next_open(cmd["path"].get<std::string>());
                r["result"] = app->bridge("send_file", Json::array());
            } else if (op == "input") {
                if (auto viewer = facility.latest_viewer()) viewer->call("input", Json::array({cmd["ev"]}));
            } else {
                r["error"] = "unknown op";
            }
            print(r);
        } catch (const std::exception& e) {
            print(Json{{"reply", op}, {"error", e.what()}});
        }
    }
    app.reset();
    return 0;
}

}  // namespace tovrel::bench
