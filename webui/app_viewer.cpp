// App: the viewer window, opened when the session views, and its frame pump.
#include <iostream>

#include "webui/app.hpp"
#include "webui/viewer_api.hpp"
#include "webui/viewer_page.hpp"

namespace tovrel {

// A window that cannot be made leaves the session as it is; its error goes to stderr.
void App::open_viewer() {
    try {
        WindowOptions options;
        options.title = "Tovrel Viewer — " + session_.peer_id().value_or("");
        options.width = 1150;
        options.height = 720;
        options.background = "#000000";
        options.content = PageHtml{viewer_page};
        options.bridge = ViewerAPI(session_).handler();
        auto viewer = facility_.create_window(options);
        workers_.start([this, viewer] { frame_pump(viewer); });
    } catch (const std::exception& e) {
        std::cerr << "viewer window: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "viewer window: unknown error" << std::endl;
    }
}

// Draws the newest frame every frame_period for as long as the session views.
void App::frame_pump(std::shared_ptr<Window> viewer) {
    while (session_.viewing()) {
        if (const auto frame = session_.get_frame()) {
            try {
                viewer->eval("drawFrame(" + js_string(base64_encode(*frame)) + ");", timings_.draw_timeout);
            } catch (...) {
            }
        }
        std::this_thread::sleep_for(timings_.frame_period);
    }
}

}  // namespace tovrel
