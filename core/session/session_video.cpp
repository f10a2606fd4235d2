// Session: video between peers that both have it. The viewer says what it decodes once
// keyed, and the area it shows the picture in; the sharing end answers with its own list
// and streams in the best codec both have, at the largest size that fits the monitor, the
// viewer's area and the link; key frames at the start of a stream, for a new size and
// when the viewer asks (at most one a second, so a flood of asks costs one a second).
#include <chrono>

#include "core/codec/video_codec.hpp"
#include "core/session/session.hpp"
#include "core/session/video_share.hpp"
#include "core/wire/sealed_messages.hpp"

namespace tovrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds min_key_gap{1};

}  // namespace

// Only the viewer speaks first: a sharing end of an older build would keep the message as
// a frame, and a viewer that says nothing must get exactly what it always got.
void Session::begin_video() {
    video_decode_session_ = false;
    if (!video_decode_ || !fields_.keyed_as(role::viewer)) return;
    video_decode_session_ = true;
    const std::span<const video::Codec> none;
    send_sealed(sealed::video_offer(video_codecs(), options_.video.encode ? video_codecs() : none));
    std::optional<sealed::ViewArea> area;
    {
        std::lock_guard lock(video_mu_);
        area = my_view_;
        my_view_said_ = area;
    }
    if (area) send_sealed(sealed::view_area(*area));
}

void Session::show_area(int width, int height) {
    if (width < 1 || height < 1 || width > video::max_side || height > video::max_side) return;
    const sealed::ViewArea area{width, height};
    {
        std::lock_guard lock(video_mu_);
        my_view_ = area;
        if (!video_decode_session_ || !fields_.keyed_as(role::viewer)) return;
        if (my_view_said_ && my_view_said_->width == width && my_view_said_->height == height) return;
        my_view_said_ = area;
    }
    try {
        send_sealed(sealed::view_area(area));
    } catch (const std::exception&) {
        std::lock_guard lock(video_mu_);
        my_view_said_.reset();  // said again with the next change
    }
}

std::optional<sealed::ViewArea> Session::peer_view_area() const {
    std::lock_guard lock(video_mu_);
    return peer_view_;
}

void Session::take_video_offer(const Json& v) {
    bool answer = false;
    {
        std::lock_guard lock(video_mu_);
        answer = !peer_video_ && fields_.keyed_as(role::controlled);
        peer_video_ = sealed::read_video_offer(v);
    }
    if (answer) {
        const std::span<const video::Codec> none;
        send_sealed(
            sealed::video_offer(video_decode_ ? video_codecs() : none, options_.video.encode ? video_codecs() : none));
    }
}

std::optional<video::Codec> Session::video_codec() const {
    if (!options_.video.encode) return std::nullopt;
    std::lock_guard lock(video_mu_);
    if (!peer_video_) return std::nullopt;
    return sealed::pick_codec(video_codecs(), *peer_video_);
}

std::optional<Bytes> Session::take_video_frame() { return video_in_.take(); }

// An ask that cannot be sent (the connection going) is lost: the next refusal asks again.
void Session::request_key_frame() {
    if (!fields_.keyed_as(role::viewer) || !video_in_.restart(Clock::now())) return;
    try {
        send_sealed(sealed::key_frame_request());
    } catch (const std::exception&) {
    }
}

void Session::video_refused() {
    if (!fields_.keyed_as(role::viewer) || !video_in_.refused(Clock::now())) return;
    try {
        send_sealed(sealed::key_frame_request());
    } catch (const std::exception&) {
    }
}

bool Session::share_video(VideoShare& v, ShareCapture& capture, video::Codec codec, bool changed) {
    const auto now = Clock::now();
    const BgrxFrame& pic = capture.picture();
    std::optional<PictureSize> view;
    if (const auto a = peer_view_area()) view = PictureSize{a->width, a->height};
    const PictureSize size = v.scale.scaled(fit_picture({pic.width, pic.height}, view));
    bool key = false;
    if (!v.encoder || v.encoder->settings().codec != codec || v.encoder->settings().width != size.width ||
        v.encoder->settings().height != size.height) {
        v.encoder = std::make_unique<VideoEncoder>(
            VideoEncoder::Settings{.codec = codec, .width = size.width, .height = size.height, .kbps = v.rate.kbps()});
        key = true;
    }
    if (key_frame_asked_ && (!v.last_key || now - *v.last_key >= min_key_gap)) {
        key_frame_asked_ = false;
        key = true;
    }
    if (!changed && !key) return false;  // an unchanged screen costs nothing
    v.encoder->set_kbps(v.rate.kbps());
    auto f = v.encoder->encode(pic, key);
    if (!f) return false;
    if (f->key) v.last_key = now;
    v.key = f->key;
    v.plaintext = video::frame({codec, f->key, v.number++, size.width, size.height}, f->data);
    return true;
}

}  // namespace tovrel
