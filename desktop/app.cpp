// App: construction, the network thread, the desktop's steps in the relay cycle, page
// updates, the status and the bridge dispatch.
#include "desktop/app.hpp"

#include <stdexcept>
#include <utility>

#include "core/base/text_cut.hpp"
#include "desktop/page_script.hpp"

namespace tovrel {

namespace {

const Json& arg(const Json& args, std::size_t i, const std::string& op) {
    if (!args.is_array() || args.size() <= i)
        throw std::invalid_argument(op + "() takes " + std::to_string(i + 1) + " argument(s)");
    return args[i];
}

}  // namespace

App::App(Creds creds, WindowFacility& facility, AppOptions options)
    : facility_(facility),
      timings_(options.timings),
      session_(
          std::move(creds),
          [this](const Json& ev) {
              track_viewer(ev);
              on_event(ev);
          },
          session_options(std::move(options.session))) {}

App::~App() {
    session_.shutdown();
    if (net_.joinable()) net_.join();
    workers_.join_all();
}

// The desktop offers chat, files and the clipboard, shows the relay cycle's steps in its status, and
// waits for its page before it shows the ID and PIN.
SessionOptions App::session_options(SessionOptions given) {
    if (!given.service) {
        ServiceConfig config;
        config.profile = desktop_profile;
        given.service = std::make_shared<ServiceClient>(std::move(config));
    }
    given.features.chat = true;
    given.features.files = true;
    given.features.clipboard = true;
    given.remember_requester = false;
    given.input_before_sharing = false;
    given.video.decode = true;  // the viewer window decodes VP9 and VP8 (frame pump)
    given.stages.before_ticket = [this] { show_status("busy", "กำลังขอ ticket..."); };
    given.stages.before_open = [this] { show_status("busy", "กำลังเชื่อมต่อ relay..."); };
    given.stages.await_front_end = [this] { await_page(); };
    return given;
}

// ---- start-up ----

void App::start_network() {
    net_ = std::thread([this] { net_thread(); });
}

void App::net_thread() {
    try {
        session_.start();
    } catch (const std::exception& e) {
        show_status("off", "❌ ระบบขัดข้อง: " + first_code_points(e.what(), 80));
    } catch (...) {
        show_status("off", "❌ ระบบขัดข้อง: unknown error");
    }
}

void App::set_window(std::shared_ptr<Window> window) {
    // A small page with short updates: chat lines, notes and statuses are a few KB at most.
    PageUpdateLimits limits;
    limits.timeout = timings_.page_timeout;
    auto page = window ? std::make_shared<PageUpdates>(window, limits, "main page") : nullptr;
    std::lock_guard lock(mu_);
    window_ = std::move(window);
    page_ = std::move(page);
}

std::shared_ptr<Window> App::window() const {
    std::lock_guard lock(mu_);
    return window_;
}

// Up to probe_count probes, each waited for probe_wait unless the page answers "ok".
void App::await_page() {
    for (int i = 0; i < timings_.probe_count; ++i) {
        std::string answer;
        if (const auto w = window()) {
            try {
                const Json v = w->eval("document.getElementById(\"myId\") ? \"ok\" : \"no\"", timings_.probe_timeout);
                if (v.is_string()) answer = v.get<std::string>();
            } catch (...) {
            }
        }
        if (answer == "ok") return;
        std::this_thread::sleep_for(timings_.probe_wait);
    }
}

// ---- page updates and the status ----

std::shared_ptr<PageUpdates> App::main_page() const {
    std::lock_guard lock(mu_);
    return page_;
}

void App::run_page_update(const std::string& js) {
    if (const auto page = main_page()) page->post_and_wait(js, timings_.page_timeout);
}

void App::post_page_update(std::string js) {
    const auto page = main_page();
    if (!page) return;
    std::string key = value_key(js);
    page->post(std::move(js), std::move(key));
}

void App::set_status_now(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mu_);
    status_kind_ = kind;
    status_text_ = text;
}

void App::show_status(const std::string& kind, const std::string& text) {
    set_status_now(kind, text);
    post_page_update(set_status_js(kind, without_single_quotes(text)));
}

Json App::get_status() const {
    std::lock_guard lock(mu_);
    return Json{{"kind", status_kind_}, {"text", status_text_}};
}

// ---- window operations ----

void App::minimize() {
    if (const auto w = window()) w->minimize();
}

void App::close_app() {
    session_.set_running(false);
    if (const auto w = window()) w->destroy();
}

void App::copy_id() {
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    w->eval_async("await navigator.clipboard.writeText(" + page_literal(session_.device_id()) + ");",
                  timings_.page_timeout);
}

// ---- bridge ----

Json App::bridge(const std::string& op, const Json& args) {
    try {
        if (op == "minimize") {
            minimize();
        } else if (op == "close_app") {
            close_app();
        } else if (op == "copy_id") {
            copy_id();
        } else if (op == "get_status") {
            return get_status();
        } else if (op == "connect_to") {
            // A third argument, true, sends the PIN in the clear, for a target too old to prove it.
            const bool pin_in_clear = args.is_array() && args.size() > 2 && truthy(&args[2]);
            session_.connect_to(text_form(arg(args, 0, op)), text_form(arg(args, 1, op)), pin_in_clear);
        } else if (op == "answer_incoming") {
            session_.answer(truthy(&arg(args, 0, op)));
        } else if (op == "end_session") {
            session_.end();
        } else if (op == "new_pin") {
            session_.new_pin();
        } else if (op == "send_chat") {
            session_.send_chat(text_form(arg(args, 0, op)));
        } else if (op == "send_file") {
            return send_file();
        } else if (op == "save_incoming_file") {
            return save_incoming_file(text_form(arg(args, 0, op)), text_form(arg(args, 1, op)));
        } else if (op == "set_clipboard_sharing") {
            session_.set_clipboard_sharing(truthy(&arg(args, 0, op)));
        } else if (op == "get_frame") {
            const auto frame = session_.get_frame();
            if (!frame) return nullptr;
            return base64_encode(*frame);
        } else {
            throw std::invalid_argument("no such operation: " + op);
        }
    } catch (const SessionNotStarted&) {
        throw std::runtime_error("not connected to the relay yet");
    }
    return nullptr;
}

BridgeHandler App::bridge_handler() {
    return [this](const std::string& op, const Json& args) { return bridge(op, args); };
}

}  // namespace tovrel
