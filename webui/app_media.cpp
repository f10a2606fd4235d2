// App: the binary channel (screen frames, input events, sealed chat, file chunks), the
// share loop, and the viewer window with its frame pump.
#include <iostream>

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

}  // namespace

// A file chunk frame, told apart by its marker before anything is opened; true when msg
// was one (for the transfer being received or not).
bool App::_take_file_chunk(const Bytes& msg) {
    if (msg.size() <= 3 || msg[0] != file_chunk_marker) return false;
    const std::size_t id_len = msg[1];
    if (2 + id_len > msg.size()) return true;  // the blob would be empty: it cannot open
    const std::string fid(msg.begin() + 2, msg.begin() + 2 + static_cast<std::ptrdiff_t>(id_len));
    if (incoming_file_ && incoming_file_->fid == fid)
        _on_file_chunk(std::span<const std::uint8_t>(msg).subspan(2 + id_len));
    return true;
}

void App::_on_media(Bytes msg) {
    MediaRoutes routes;
    routes.before_open = [this](const Bytes& m) { return _take_file_chunk(m); };
    routes.object = [this](const Json& v) {
        const auto t = v.find("t");
        if (t == v.end() || *t != "chatmsg") return false;
        const auto s = v.find("s");
        ui_run_safe("addChat(\"\", " + page_literal(s == v.end() ? "" : text_form(*s)) + ", false);");
        return true;
    };
    routes.drop_unused = true;
    try {
        state_.route_media(msg, routes);
    } catch (...) {
        // A message that cannot be opened or read is dropped without a trace.
    }
}

// ---- sharing ----

bool App::_sharing() const { return state_.keyed_as("controlled") && link_.running(); }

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

bool App::_viewing() const { return state_.keyed_as("viewer") && link_.running(); }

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
