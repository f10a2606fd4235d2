// App: the binary channel (screen frames, input events, sealed chat, file chunks), the
// share loop, and the viewer window with its frame pump.
#include <array>
#include <cstdio>
#include <iostream>

#include "core/input_injector.hpp"
#include "core/screen_jpeg.hpp"
#include "core/share_loop.hpp"
#include "core/stdout_lines.hpp"
#include "webui/app.hpp"
#include "webui/page_script.hpp"
#include "webui/viewer_api.hpp"
#include "webui/viewer_page.hpp"

namespace tovrel {

namespace {

constexpr std::uint8_t file_chunk_marker = 0x46;

bool is_input_kind(const std::string& t) {
    static const std::array<const char*, 7> kinds{"mm", "md", "mu", "mw", "kd", "ku", "ty"};
    for (const char* k : kinds)
        if (t == k) return true;
    return false;
}

}  // namespace

void App::_on_media(Bytes msg) {
    try {
        std::optional<SessionKey> k;
        bool controlled = false;
        {
            std::lock_guard lock(mu_);
            k = key_;
            controlled = role_ == "controlled";
        }
        if (!k) return;

        if (msg.size() > 3 && msg[0] == file_chunk_marker) {
            const std::size_t id_len = msg[1];
            if (2 + id_len > msg.size()) return;  // the blob would be empty: it cannot open
            const std::string fid(msg.begin() + 2, msg.begin() + 2 + static_cast<std::ptrdiff_t>(id_len));
            if (incoming_file_ && incoming_file_->fid == fid)
                _on_file_chunk(std::span<const std::uint8_t>(msg).subspan(2 + id_len));
            return;
        }

        Bytes plaintext = decrypt(*k, msg);
        const Json v = Json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
        if (!v.is_discarded()) {
            if (!v.is_object()) return;  // JSON, but not an object: dropped
            const auto t = v.find("t");
            if (t != v.end() && t->is_string()) {
                const auto& kind = t->get_ref<const std::string&>();
                if (kind == "chatmsg") {
                    const auto s = v.find("s");
                    ui_run_safe("addChat(\"\", " + page_literal(s == v.end() ? "" : text_form(*s)) + ", false);");
                    return;
                }
                if (is_input_kind(kind)) {
                    if (controlled) _apply_input(v);
                    return;
                }
            }
        }
        std::lock_guard lock(mu_);
        last_frame_ = std::move(plaintext);
    } catch (...) {
        // A message that cannot be opened or read is dropped without a trace.
    }
}

void App::_apply_input(const Json& ev) {
    std::shared_ptr<InputInjector> injector;
    {
        std::lock_guard lock(mu_);
        injector = injector_;
    }
    if (!injector) {
        try {
            injector = options_.open_input ? std::make_shared<InputInjector>(options_.open_input())
                                           : std::make_shared<InputInjector>();
        } catch (...) {
            return;  // no input facility now; the next event tries again
        }
        std::lock_guard lock(mu_);
        if (injector_)
            injector = injector_;
        else
            injector_ = injector;
    }
    std::lock_guard out(stdout_mutex());  // the injector writes its own "input err:" lines
    injector->apply(ev);
    std::fflush(stdout);
}

// ---- sharing ----

bool App::_sharing() const {
    std::lock_guard lock(mu_);
    return key_ && role_ == "controlled" && link_.running();
}

void App::_share_screen() {
    try {
        ShareCapture capture = options_.open_capture ? ShareCapture(options_.open_capture()) : ShareCapture();
        ShareLoopSteps steps;
        steps.sharing = [this] { return _sharing(); };
        steps.key = [this]() -> std::optional<SessionKey> {
            auto k = key();
            if (!k) throw std::runtime_error("the session ended");
            return k;
        };
        steps.send = [this](Bytes frame) { return link_.send_binary_future(std::move(frame)); };
        steps.period = options_.timings.share_period;
        run_share_loop(capture, steps);
    } catch (const std::exception& e) {
        print_line(std::string("share err: ") + e.what());
    }
}

// ---- viewing ----

bool App::_viewing() const {
    std::lock_guard lock(mu_);
    return key_ && role_ == "viewer" && link_.running();
}

void App::_view_window() {
    try {
        WindowOptions options;
        options.title = "Tovrel Viewer — " + peer_id().value_or("");
        options.width = 1150;
        options.height = 720;
        options.background = "#000000";
        options.content = PageHtml{viewer_page};
        options.bridge = ViewerAPI(*this).handler();
        auto viewer = facility_.create_window(options);
        workers_.start([this, viewer] { _frame_pump(viewer); });
    } catch (const std::exception& e) {
        std::cerr << "viewer window: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "viewer window: unknown error" << std::endl;
    }
}

void App::_frame_pump(std::shared_ptr<Window> viewer) {
    while (_viewing()) {
        if (const auto frame = get_frame()) {
            try {
                viewer->eval("drawFrame(" + js_string(base64_encode(*frame)) + ");", options_.timings.draw_timeout);
            } catch (...) {
            }
        }
        std::this_thread::sleep_for(options_.timings.frame_period);
    }
}

}  // namespace tovrel
