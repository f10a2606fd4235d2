// App: construction, the network thread, the relay loop's desktop hooks, page updates,
// the status and the bridge dispatch.
#include "webui/app.hpp"

#include <stdexcept>
#include <utility>

#include "core/session.hpp"
#include "core/text_cut.hpp"
#include "webui/page_script.hpp"

namespace tovrel {

namespace {

// Connects the relay link's loop with the main page. start_network() runs the loop on its own
// thread, the hooks given to the link in the constructor turn its progress into status texts and
// page scripts, and bridge() carries the page's calls the other way. The window pointer and the
// status are shared between threads under mu_, which is released before a script runs. Until
// set_window() has been called, page updates are dropped, but the status is still stored for
// get_status().
const char* const online_text = "ออนไลน์ — พร้อมรับการเชื่อมต่อ";

std::shared_ptr<ServiceClient> desktop_service(std::shared_ptr<ServiceClient> given) {
    if (given) return given;
    ServiceConfig config;
    config.profile = desktop_profile;
    return std::make_shared<ServiceClient>(std::move(config));
}

// Bounds check for one bridge argument; extra ones are ignored. The message counts from one:
// connect_to with a single argument fails at i = 1 and says it takes 2. The result refers into
// `args`, so it must not outlive it.
const Json& arg(const Json& args, std::size_t i, const std::string& op) {
    if (!args.is_array() || args.size() <= i)
        throw std::invalid_argument(op + "() takes " + std::to_string(i + 1) + " argument(s)");
    return args[i];
}

}  // namespace

// Members initialise in the order the class declares them, so creds_ and options_ are ready when
// link_ and state_ read them. The hooks use members declared after link_, so the loop may start
// only once construction is complete; start_network() is a separate call for that.
App::App(Creds creds, WindowFacility& facility, AppOptions options)
    : creds_(std::move(creds)),
      facility_(facility),
      options_(std::move(options)),
      my_pin_(draw_pin()),
      link_(desktop_service(options_.service), creds_,
            RelayHooks{
                .before_ticket = [this] { ui_set_status("busy", "กำลังขอ ticket..."); },
                .before_open = [this] { ui_set_status("busy", "กำลังเชื่อมต่อ relay..."); },
                .await_page = [this] { _await_page(); },
                .online = [this](const Json&) { _on_online(); },
                .failed = [this](const std::string& error) { _on_failed(error); },
                .control = [this](const Json& msg) { _on_control(msg); },
                .media = [this](Bytes msg) { _on_media(std::move(msg)); },
            },
            options_.relay),
      state_(options_.open_input) {}

// The order matters: shutdown comes first so that run() can end, then the network thread is
// joined, and the workers last, because that thread can still start one. net_ is not joinable if
// start_network() was never called.
App::~App() {
    link_.shutdown();
    if (net_.joinable()) net_.join();
    workers_.join_all();
}

// ---- start-up ----

void App::start_network() {
    net_ = std::thread([this] { net_thread(); });
}

void App::net_thread() {
    // An exception leaving a std::thread's function would terminate the program, so both handlers
    // turn it into a status.
    try {
        link_.run();
    } catch (const std::exception& e) {
        ui_set_status("off", "❌ ระบบขัดข้อง: " + first_code_points(e.what(), 80));
    } catch (...) {
        ui_set_status("off", "❌ ระบบขัดข้อง: unknown error");
    }
}

void App::set_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
}

std::shared_ptr<Window> App::window() const {
    std::lock_guard lock(mu_);
    return window_;
}

// ---- page updates and the status ----

void App::ui_run(const std::string& js) {
    // A shared copy keeps the window alive during the call, without holding mu_ for up to
    // page_timeout.
    const auto w = window();
    if (!w) return;
    try {
        w->eval(js, options_.timings.page_timeout);
    } catch (...) {
    }
}

void App::ui_run_safe(std::string js) {
    // The thread holds the window, never the App: it may outlive both the call and the App.
    const auto w = window();
    if (!w) return;
    // Each call gets its own thread, so two calls in a row may reach the page in either order;
    // updates that belong together go into one script.
    std::thread([w, js = std::move(js), timeout = options_.timings.page_timeout] {
        try {
            w->eval(js, timeout);
        } catch (...) {
        }
    }).detach();
}

void App::ui_set_status(const std::string& kind, const std::string& text) {
    {
        // This scope must close before ui_run_safe(), whose window() call locks the same
        // non-recursive mutex.
        std::lock_guard lock(mu_);
        status_kind_ = kind;
        status_text_ = text;
    }
    ui_run_safe(set_status_js(kind, without_single_quotes(text)));
}

Json App::get_status() const {
    std::lock_guard lock(mu_);
    return Json{{"kind", status_kind_}, {"text", status_text_}};
}

// ---- the relay loop's hooks ----

void App::_await_page() {
    const auto& t = options_.timings;
    // With the default timings this takes at most about 10 × (2000 + 300) ms = 23 s, then returns
    // normally even if the page never answered. The window is fetched in each round, so one set
    // late is still found; an exception or a non-string answer counts as not ready.
    for (int i = 0; i < t.probe_count; ++i) {
        std::string answer;
        if (const auto w = window()) {
            try {
                const Json v = w->eval("document.getElementById(\"myId\") ? \"ok\" : \"no\"", t.probe_timeout);
                if (v.is_string()) answer = v.get<std::string>();
            } catch (...) {
            }
        }
        if (answer == "ok") return;
        std::this_thread::sleep_for(t.probe_wait);
    }
}

void App::_on_online() {
    const std::string id = link_.device_id();
    ui_run_safe(set_text_js("myId", id) + set_text_js("barTitle", "Tovrel — " + id) + set_text_js("myPin", my_pin_));
    ui_set_status("on", online_text);
}

void App::_on_failed(const std::string& error) {
    ui_set_status("off", format_text("เชื่อมต่อใหม่ใน 5 วิ... (%s)", without_single_quotes(first_code_points(error, 60))));
}

// ---- state ----

// ---- window operations ----

void App::minimize() {
    if (const auto w = window()) w->minimize();
}

void App::close_app() {
    // The loop is told to stop even when there is no window to destroy.
    link_.set_running(false);
    if (const auto w = window()) w->destroy();
}

void App::copy_id() {
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    // writeText() returns a promise, hence the asynchronous evaluation.
    w->eval_async("await navigator.clipboard.writeText(" + page_literal(device_id()) + ");",
                  options_.timings.page_timeout);
}

std::optional<Bytes> App::get_frame() { return state_.take_frame(); }

// ---- bridge ----

Json App::bridge(const std::string& op, const Json& args) {
    if (op == "minimize") {
        minimize();
    } else if (op == "close_app") {
        close_app();
    } else if (op == "copy_id") {
        copy_id();
    } else if (op == "get_status") {
        return get_status();
    } else if (op == "connect_to") {
        connect_to(text_form(arg(args, 0, op)), text_form(arg(args, 1, op)));
    } else if (op == "answer_incoming") {
        answer_incoming(truthy(&arg(args, 0, op)));
    } else if (op == "end_session") {
        end_session();
    } else if (op == "send_chat") {
        send_chat(arg(args, 0, op));
    } else if (op == "send_file") {
        return send_file();
    } else if (op == "save_incoming_file") {
        return save_incoming_file(text_form(arg(args, 0, op)), text_form(arg(args, 1, op)));
    } else if (op == "get_frame") {
        const auto frame = get_frame();
        if (!frame) return nullptr;
        return base64_encode(*frame);
    } else {
        throw std::invalid_argument("no such operation: " + op);
    }
    // Operations without a result of their own answer null; exceptions pass to the caller.
    return nullptr;
}

BridgeHandler App::bridge_handler() {
    // Holds a plain `this`, so the handler must not be called after the App is gone.
    return [this](const std::string& op, const Json& args) { return bridge(op, args); };
}

}  // namespace tovrel
