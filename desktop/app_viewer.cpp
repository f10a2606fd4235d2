// App: the viewer window, opened when the session views, its frame pump, and the notice
// on it when the session ends.
#include <iostream>

#include "core/codec/jpeg_header.hpp"
#include "core/codec/screen_jpeg.hpp"
#include "core/codec/video_codec.hpp"
#include "core/wire/video_frame.hpp"
#include "desktop/app.hpp"
#include "desktop/page_script.hpp"
#include "desktop/viewer_api.hpp"
#include "desktop/viewer_page.hpp"

namespace tovrel {

namespace {

const char* const ended_text = "การเชื่อมต่อสิ้นสุดแล้ว";

// A decoded video picture reaches the page as a JPEG this good: the page's picture stays
// close to what the video carried.
constexpr int video_draw_quality = 90;
// A peer that sends frames as fast as they decode still lets the pump draw every turn;
// what it leaves waits in the session's bounded queue.
constexpr int most_decoded_per_turn = 30;

std::string ended_js() { return "showEnded(" + page_literal(ended_text) + ");"; }

// Frames are whole JPEGs of up to 16 MiB (the relay message bound), a third more in base64;
// a newer frame replaces one still waiting, so at most one waits besides the notice.
PageUpdateLimits viewer_limits(std::chrono::milliseconds draw_timeout) {
    PageUpdateLimits limits;
    limits.max_waiting = 8;
    limits.behind_from = 0;  // a frame is worth drawing only while it is the newest
    limits.max_script_bytes = 24u << 20;
    limits.max_waiting_bytes = 2 * limits.max_script_bytes;
    limits.timeout = draw_timeout;
    return limits;
}

}  // namespace

void App::track_viewer(const Json& ev) {
    const auto name = ev.find(event::name);
    if (name == ev.end() || !name->is_string()) return;
    if (*name == event::viewing) {
        std::lock_guard lock(viewer_mu_);
        if (viewer_wanted_) return;  // already viewing: one window, one pump
        viewer_wanted_ = true;
        viewer_claimed_ = false;
        ++viewer_turn_;
    } else if (*name == event::reset) {
        end_viewer();
    }
}

// The pump of the ending turn stops at its next look; the notice goes after its last frame.
void App::end_viewer() {
    std::lock_guard lock(viewer_mu_);
    if (!viewer_wanted_) return;
    viewer_wanted_ = false;
    ++viewer_turn_;
    if (viewer_page_) viewer_page_->post(ended_js());
    viewer_page_.reset();
}

bool App::viewer_current(std::uint64_t turn) {
    std::lock_guard lock(viewer_mu_);
    return viewer_turn_ == turn;
}

// One window per turn. A window that cannot be made leaves the session as it is; its error
// goes to stderr. A window made after its turn ended shows the notice and gets no pump.
void App::open_viewer(const std::string& code) {
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(viewer_mu_);
        if (!viewer_wanted_ || viewer_claimed_) return;
        viewer_claimed_ = true;
        turn = viewer_turn_;
    }
    std::shared_ptr<PageUpdates> page;
    try {
        WindowOptions options;
        options.title = "Tovrel Viewer — " + session_.peer_id().value_or("");
        if (const std::string shown = code_text(code); !shown.empty()) options.title += " — " + shown;
        options.width = 1150;
        options.height = 720;
        options.background = "#000000";
        options.content = PageHtml{viewer_page};
        options.bridge = ViewerAPI(session_, [this, turn] { return viewer_current(turn); }).handler();
        page = std::make_shared<PageUpdates>(facility_.create_window(options), viewer_limits(timings_.draw_timeout),
                                             "viewer");
    } catch (const std::exception& e) {
        std::cerr << "viewer window: " << e.what() << std::endl;
        return;
    } catch (...) {
        std::cerr << "viewer window: unknown error" << std::endl;
        return;
    }
    bool current = false;
    {
        std::lock_guard lock(viewer_mu_);
        current = viewer_turn_ == turn;
        if (current) viewer_page_ = page;  // from here on end_viewer posts the notice
    }
    if (!current) {
        page->post(ended_js());
        return;
    }
    frame_pump(turn, page);
}

// Every frame_period, the newest picture goes to the viewer. Video frames are decoded
// here, off the GUI thread, all of them in order, and only the newest picture is drawn, at
// its own size (as a JPEG the page can take). A frame the decoder refuses asks the sharing
// end for a key frame; so does a new window's first frame when it is not one. JPEG frames
// go as they came, if they are JPEGs of a size the page may decode; anything else from the
// peer is dropped before it reaches the page.
void App::frame_pump(std::uint64_t turn, const std::shared_ptr<PageUpdates>& page) {
    std::unique_ptr<VideoDecoder> decoder;
    JpegEncoder jpeg;
    while (session_.viewing() && viewer_current(turn)) {
        std::optional<VideoPicture> newest;
        for (int n = 0; n < most_decoded_per_turn; ++n) {
            const auto f = session_.take_video_frame();
            if (!f) break;
            const auto v = video::parse(*f);
            if (!v) continue;
            try {
                if (!decoder || decoder->codec() != v->header.codec)
                    decoder = std::make_unique<VideoDecoder>(v->header.codec);
                newest = decoder->decode(*v);
            } catch (const VideoError&) {
                session_.video_refused();
            }
        }
        std::optional<Bytes> picture;
        if (newest) {
            const BgrxFrame frame{newest->width, newest->height, newest->width * 4, newest->bgrx.data()};
            picture = jpeg.compress(frame, video_draw_quality);
        } else if (auto frame = session_.take_latest_frame(); frame && viewable_jpeg(*frame)) {
            picture = std::move(frame);
        }
        if (picture) {
            std::string js = "drawFrame(" + js_string(base64_encode(*picture)) + ");";
            std::lock_guard lock(viewer_mu_);
            if (viewer_turn_ != turn) return;
            page->post(std::move(js), "frame");
        }
        std::this_thread::sleep_for(newest ? timings_.video_period : timings_.frame_period);
    }
}

}  // namespace tovrel
