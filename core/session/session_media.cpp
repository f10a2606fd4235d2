// Session: the binary channel. Sending: the controlled end's share loop (paced capture,
// encoding that follows the link, seal, submit) and the viewer's input events. Receiving:
// screen frames into the latest-frame slot (the viewer acknowledging each), input events
// applied on the controlled end, the viewer's receipts, sealed chat lines, clipboard
// messages and file chunks for the features that are on.
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/base/stdout_lines.hpp"
#include "core/codec/screen_jpeg.hpp"
#include "core/protocol/frame_ack.hpp"
#include "core/session/adaptive_quality.hpp"
#include "core/session/video_rate.hpp"
#include "core/session/video_share.hpp"
#include "core/session/session.hpp"
#include "core/share/share_pacing.hpp"
#include "core/wire/file_chunk.hpp"
#include "core/wire/input_events.hpp"
#include "core/wire/sealed_messages.hpp"
#include "core/wire/video_frame.hpp"

namespace tovrel {

namespace {

using Clock = std::chrono::steady_clock;

// How often the session is checked while the loop waits for a write.
constexpr std::chrono::milliseconds check_every{20};
// The longest sleep towards a deadline: a stopped loop ends within it. Deadlines are
// usually nearer, so the loop wakes once a frame instead of every check_every.
constexpr std::chrono::milliseconds longest_nap{100};

// The frame on its way out: when it was submitted, and when it had been written.
struct InFlight {
    std::future<Clock::time_point> written;
    Clock::time_point submitted;
    bool fresh = false;  // only fresh frames tell about the link at the current level
};

InFlight submit(RelayLink& link, Bytes sealed, bool fresh) {
    auto done = std::make_shared<std::promise<Clock::time_point>>();
    InFlight f{done->get_future(), Clock::now(), fresh};
    link.send_binary(std::move(sealed), [done](std::exception_ptr e) {
        if (e)
            done->set_exception(std::move(e));
        else
            done->set_value(Clock::now());
    });
    return f;
}

// Waits for the frame in flight to be written; false when sharing ended meanwhile. A
// fresh frame's write time goes to `took`.
template <class Going>
bool wait_written(InFlight& f, std::optional<Clock::duration>& took, Going&& going_on) {
    took.reset();
    if (!f.written.valid()) return true;
    while (f.written.wait_for(check_every) != std::future_status::ready)
        if (!going_on()) return false;
    try {
        const Clock::time_point at = f.written.get();
        if (f.fresh) took = at - f.submitted;
    } catch (...) {
        // A lost connection is the relay loop's business; the next picture goes to the new one.
    }
    return true;
}

// Holds the next capture while the viewer's receipts say the path is full (at most the
// window's patience, after which frames count as lost); false when sharing ended.
template <class Going>
bool wait_window(FrameWindow& window, Going&& going_on) {
    while (!window.wait_room(check_every))
        if (!going_on()) return false;
    return true;
}

// Sleeps until `t`; false when sharing ended meanwhile.
template <class Going>
bool wait_until(Clock::time_point t, Going&& going_on) {
    for (auto now = Clock::now(); now < t; now = Clock::now()) {
        std::this_thread::sleep_until(std::min(t, now + longest_nap));
        if (!going_on()) return false;
    }
    return true;
}

}  // namespace

bool Session::sharing() const { return fields_.keyed_as(role::controlled) && link_.running(); }

// The share loop, on a worker thread started by answer(). Frames are taken on a schedule
// of deadlines one period apart. Back-pressure: a new picture is taken only once the
// previous one has been written to the relay and, with a viewer that acknowledges frames,
// while few enough are on their way to it; how long the write took and how the path to
// the viewer looked set the quality and width of the next (AdaptiveQuality). An unchanged
// screen sends nothing new, except one full-quality picture once a change has settled.
// Shares until the session ends, this end stops being controlled, or the loop is stopped;
// the first failure ends it with one "share err:" line and the session goes on.
void Session::share_screen() {
    try {
        if (options_.input_before_sharing) input_.renew();
        ShareCapture capture(options_.open_capture());
        AdaptiveQuality quality({.period = options_.share_period, .adapt = options_.adaptive_quality});
        FrameSchedule schedule(options_.share_period), video_schedule(options_.video.period);
        VideoShare video({.period = options_.video.period},
                         {.period = options_.video.period, .floor_kbps = VideoRate::Rules{}.min_kbps});
        sent_frames_.restart();
        auto going_on = [this] { return sharing(); };
        InFlight previous;
        std::optional<Clock::duration> took;
        while (sharing()) {
            // JPEG until the peer says it decodes video, for a peer that never does, and for
            // a screen larger than a viewer decodes.
            const Monitor& m = capture.monitor();
            const bool fits = m.width <= video::max_side && m.height <= video::max_side &&
                              static_cast<long long>(m.width) * m.height <= video::max_pixels;
            const auto codec = fits ? video_codec() : std::nullopt;
            auto& due = codec ? video_schedule : schedule;
            if (!wait_until(due.next(Clock::now()), going_on)) return;
            if (!wait_written(previous, took, going_on) || !sharing()) return;
            const auto path = sent_frames_.path(Clock::now());
            if (took && codec) {
                video.rate.written(*took, Clock::now(), path);
                video.scale.written(*took, Clock::now(), video.rate.kbps(), path);
            } else if (took) {
                quality.written(*took, Clock::now(), path);
            }
            if (!wait_window(sent_frames_, going_on) || !sharing()) return;
            const bool changed = capture.update();
            if (codec) {
                if (!share_video(video, capture, *codec, changed)) continue;
                const auto key = fields_.key();
                if (!key) return;
                Bytes blob = seal_message(*key, video.plaintext);
                video.rate.sent(blob.size(), Clock::now());
                sent_frames_.sent(sealed::frame_number(blob), Clock::now());
                previous = submit(link_, std::move(blob), !video.key);
                continue;
            }
            video.encoder.reset();  // back to JPEG: a later stream starts with a key frame
            const auto next = quality.next(changed, Clock::now());
            if (next.what == AdaptiveQuality::Send::nothing) continue;
            const auto jpeg = capture.jpeg(next.level.quality, next.level.width);
            const auto key = fields_.key();  // read again: a session that ended sends nothing more
            if (!key) return;
            Bytes blob = seal_message(*key, *jpeg);
            sent_frames_.sent(sealed::frame_number(blob), Clock::now());
            previous = submit(link_, std::move(blob), next.what == AdaptiveQuality::Send::fresh);
        }
    } catch (const std::exception& e) {
        print_line(std::string("share err: ") + e.what());
    }
}

void Session::FrameSlot::put(Bytes frame) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
}

std::optional<Bytes> Session::FrameSlot::take() {
    std::lock_guard lock(mu_);
    return std::exchange(frame_, std::nullopt);
}

std::optional<Bytes> Session::get_frame() {
    if (auto f = video_in_.take()) return f;
    return frames_.take();
}

// One binary message, tested in a fixed order; whatever cannot be opened or used is
// dropped without a trace and never raises into the relay loop.
void Session::on_media(const Bytes& msg) {
    try {
        const auto key = fields_.key();
        if (!key) return;
        if (options_.features.files && file_chunk::is_chunk(msg)) {
            on_file_chunk(msg);
            return;
        }
        Bytes plaintext;
        try {
            plaintext = decrypt(*key, msg);
        } catch (...) {
            return;  // not sealed with this session's key
        }
        // A JPEG fails this at its first byte and is a screen frame. JSON that is no object
        // is neither a picture nor a message and is dropped; so is an object of a kind this
        // end does not take (a newer peer's message is no picture to draw or hand out).
        // A peer's deep nesting is refused before parsing.
        Json v(Json::value_t::discarded);
        try {
            v = read_json(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
        } catch (const std::invalid_argument&) {
        }
        if (v.is_discarded()) {
            if (video_decode_session_ && video::is_video(plaintext) && fields_.keyed_as(role::viewer)) {
                if (video_in_.put(std::move(plaintext), Clock::now())) send_sealed(sealed::key_frame_request());
            } else {
                frames_.put(std::move(plaintext));
            }
            acknowledge_frame(msg);
        } else if (v.is_object()) {
            take_sealed_message(v);
        }
    } catch (...) {
    }
}

bool Session::take_sealed_message(const Json& v) {
    const auto t = v.find(sealed::kind);
    if (t == v.end() || !t->is_string()) return false;
    const std::string& kind = t->get_ref<const std::string&>();
    if (input::is_input_kind(kind)) {
        // Only the controlled end obeys input; at the viewer it is dropped.
        if (fields_.keyed_as(role::controlled)) input_.apply(v);
        return true;
    }
    if (kind == sealed::chatmsg && options_.features.chat) {
        on_sealed_chat(v);
        return true;
    }
    if (kind == sealed::clipboard && options_.features.clipboard) {
        clipboard_.take(v);
        return true;
    }
    if (kind == sealed::video) {
        take_video_offer(v);
        return true;
    }
    if (kind == sealed::view) {
        // Only the sharing end scales; a hostile size is dropped like an unknown kind.
        if (const auto a = sealed::read_view_area(v); a && fields_.keyed_as(role::controlled)) {
            std::lock_guard lock(video_mu_);
            peer_view_ = a;
        }
        return true;
    }
    if (kind == sealed::key_frame) {
        // Only the sharing end makes key frames; the share loop sends at most one a second.
        if (fields_.keyed_as(role::controlled)) key_frame_asked_ = true;
        return true;
    }
    if (kind == sealed::ack) {
        // Receipts matter only to the sharing end; at the viewer they are dropped.
        if (const auto n = sealed::read_frame_ack(v); n && fields_.keyed_as(role::controlled))
            sent_frames_.acked(*n, Clock::now());
        return true;
    }
    return false;
}

// The viewer's receipt for a screen frame, small and at once: the sharing end counts the
// frames still on their way by them.
void Session::acknowledge_frame(const Bytes& sealed_frame) {
    if (options_.acknowledge_frames && fields_.keyed_as(role::viewer))
        send_sealed(sealed::frame_ack(sealed::frame_number(sealed_frame)));
}

void Session::send_input(const Json& ev) {
    const auto key = fields_.key_as(role::viewer);
    if (!key) return;
    const std::string text = write_json(ev);
    link_.send_binary(seal_message(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tovrel
