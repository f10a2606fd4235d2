#include "core/codec/video_codec.hpp"

#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tovrel {

namespace {

constexpr std::array<video::Codec, 2> ours{video::Codec::vp9, video::Codec::vp8};

// Real-time speed for each codec (bench_video_codecs): VP9 at 9 takes a third less CPU
// than at 8 while scrolling, for about a tenth more bytes.
constexpr int vp9_speed = 9;
constexpr int vp8_speed = 10;

[[noreturn]] void fail(const std::string& what, vpx_codec_ctx_t* ctx) {
    const char* detail = ctx ? vpx_codec_error(ctx) : nullptr;
    throw VideoError(what + (detail ? std::string(": ") + detail : std::string()));
}

// Reads bits of a VP9 uncompressed frame header, most significant first; past the end
// reads zeros and says so.
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> d) : d_(d) {}
    unsigned read(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            const std::size_t byte = pos_ / 8;
            if (byte >= d_.size()) {
                over_ = true;
                v <<= 1;
                continue;
            }
            v = (v << 1) | ((d_[byte] >> (7 - pos_ % 8)) & 1u);
        }
        return v;
    }
    bool over() const { return over_; }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
    bool over_ = false;
};

// The size a VP9 frame states in its own header, when it states one (key frames, intra-only
// frames and inter frames that do not take a reference's size); nothing when it takes a
// reference's size or shows an earlier frame. Throws on a header that cannot be a VP9 one.
std::optional<std::pair<int, int>> vp9_stated_size(std::span<const std::uint8_t> d) {
    Bits b(d);
    if (b.read(2) != 2) throw VideoError("not a VP9 frame");
    const unsigned low = b.read(1);
    const unsigned profile = low | (b.read(1) << 1);
    if (profile == 3) b.read(1);
    if (b.read(1)) return std::nullopt;  // shows an existing frame
    const bool key = b.read(1) == 0;
    const bool shown = b.read(1) != 0;
    const bool error_resilient = b.read(1) != 0;
    auto colour = [&] {
        if (profile >= 2) b.read(1);  // bit depth
        if (b.read(3) != 7) {         // not sRGB
            b.read(1);
            if (profile == 1 || profile == 3) b.read(3);
        } else if (profile == 1 || profile == 3) {
            b.read(1);
        }
    };
    auto size = [&]() -> std::pair<int, int> {
        const int w = int(b.read(16)) + 1;
        const int h = int(b.read(16)) + 1;
        if (b.over()) throw VideoError("VP9 header cut short");
        return {w, h};
    };
    constexpr unsigned sync_code = 0x498342;
    if (key) {
        if (b.read(24) != sync_code) throw VideoError("VP9 key frame without its sync code");
        colour();
        return size();
    }
    const bool intra_only = !shown && b.read(1) != 0;
    if (!error_resilient) b.read(2);  // reset_frame_context
    if (intra_only) {
        if (b.read(24) != sync_code) throw VideoError("VP9 intra frame without its sync code");
        if (profile > 0) colour();
        b.read(8);  // refresh_frame_flags
        return size();
    }
    b.read(8);                              // refresh_frame_flags
    for (int i = 0; i < 3; ++i) b.read(4);  // ref_frame_idx, sign bias
    for (int i = 0; i < 3; ++i)
        if (b.read(1)) {
            if (b.over()) throw VideoError("VP9 header cut short");
            return std::nullopt;  // a reference's size, which was checked when it was decoded
        }
    return size();
}

// A VP9 superframe ends in an index whose first and last bytes are the same marker.
bool vp9_superframe(std::span<const std::uint8_t> d) {
    if (d.empty()) return false;
    const std::uint8_t marker = d.back();
    if ((marker & 0xe0) != 0xc0) return false;
    const std::size_t frames = (marker & 7u) + 1, bytes_each = ((marker >> 3) & 3u) + 1;
    const std::size_t index = 2 + bytes_each * frames;
    return d.size() >= index && d[d.size() - index] == marker;
}

}  // namespace

std::span<const video::Codec> video_codecs() { return ours; }

// ---- encoder ----

struct VideoEncoder::Impl {
    vpx_codec_ctx_t ctx{};
    vpx_codec_enc_cfg_t cfg{};
    vpx_image_t img{};
    std::vector<std::uint8_t> planes;
    std::vector<std::uint8_t> scaled;  // BGRX at the encoder's size, for a larger picture
    vpx_codec_pts_t pts = 0;
    ~Impl() { vpx_codec_destroy(&ctx); }
};

VideoEncoder::VideoEncoder(Settings s) : s_(s), impl_(std::make_unique<Impl>()) {
    if (s.width < 1 || s.height < 1 || s.width > video::max_side || s.height > video::max_side)
        throw VideoError("picture size out of range");
    const bool vp9 = s.codec == video::Codec::vp9;
    vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t& cfg = impl_->cfg;
    if (vpx_codec_enc_config_default(iface, &cfg, 0)) fail("encoder defaults", nullptr);
    cfg.g_w = unsigned(s.width);
    cfg.g_h = unsigned(s.height);
    cfg.g_timebase = {1, 1000};
    cfg.g_threads = unsigned(std::max(1, s.threads));
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = unsigned(std::max(50, s.kbps));
    cfg.rc_min_quantizer = 4;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_dropframe_thresh = 0;    // the share loop paces; a picture taken is a picture sent
    cfg.kf_mode = VPX_KF_DISABLED;  // key frames when asked for, never on a timer
    if (vpx_codec_enc_init(&impl_->ctx, iface, &cfg, 0)) fail("encoder", &impl_->ctx);
    vpx_codec_control(&impl_->ctx, VP8E_SET_CPUUSED, vp9 ? vp9_speed : vp8_speed);
    if (vp9) {
        vpx_codec_control(&impl_->ctx, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
        vpx_codec_control(&impl_->ctx, VP9E_SET_ROW_MT, 1);
        vpx_codec_control(&impl_->ctx, VP9E_SET_TILE_COLUMNS, 2);
        vpx_codec_control(&impl_->ctx, VP9E_SET_AQ_MODE, 3);  // cyclic refresh: the real-time default
    } else {
        vpx_codec_control(&impl_->ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
    }
    const std::size_t cw = std::size_t(s.width + 1) / 2, ch = std::size_t(s.height + 1) / 2;
    impl_->planes.resize(std::size_t(s.width) * std::size_t(s.height) + 2 * cw * ch);
    vpx_img_wrap(&impl_->img, VPX_IMG_FMT_I420, unsigned(s.width), unsigned(s.height), 1, impl_->planes.data());
    impl_->img.planes[0] = impl_->planes.data();
    impl_->img.planes[1] = impl_->img.planes[0] + std::size_t(s.width) * std::size_t(s.height);
    impl_->img.planes[2] = impl_->img.planes[1] + cw * ch;
    impl_->img.stride[0] = s.width;
    impl_->img.stride[1] = impl_->img.stride[2] = int(cw);
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::set_kbps(int kbps) {
    kbps = std::max(50, kbps);
    if (unsigned(kbps) == impl_->cfg.rc_target_bitrate) return;
    s_.kbps = kbps;
    impl_->cfg.rc_target_bitrate = unsigned(kbps);
    if (vpx_codec_enc_config_set(&impl_->ctx, &impl_->cfg)) fail("bit rate", &impl_->ctx);
}

std::optional<VideoEncoder::Frame> VideoEncoder::encode(const BgrxFrame& p, bool key) {
    if (!p.data || p.width < 1 || p.height < 1) throw VideoError("no picture");
    vpx_image_t& img = impl_->img;
    const std::uint8_t* src = p.data;
    int stride = p.stride;
    if (p.width != s_.width || p.height != s_.height) {
        // Scaled as BGRX, then converted. Converting first and scaling the planes wins at
        // some ratios and loses at others, by under a millisecond at 1080p: one path.
        impl_->scaled.resize(std::size_t(s_.width) * std::size_t(s_.height) * 4);
        libyuv::ARGBScale(p.data, p.stride, p.width, p.height, impl_->scaled.data(), s_.width * 4, s_.width, s_.height,
                          libyuv::kFilterBox);
        src = impl_->scaled.data();
        stride = s_.width * 4;
    }
    libyuv::ARGBToI420(src, stride, img.planes[0], img.stride[0], img.planes[1], img.stride[1], img.planes[2],
                       img.stride[2], s_.width, s_.height);
    // Time stamps in milliseconds at 30 a second: the rate control counts a frame's share
    // of the bit rate by them.
    const vpx_codec_pts_t pts = impl_->pts;
    impl_->pts += 33;
    if (vpx_codec_encode(&impl_->ctx, &img, pts, 33, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME))
        fail("encode", &impl_->ctx);
    std::optional<Frame> out;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&impl_->ctx, &it)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
        if (!out) out.emplace();
        out->data.insert(out->data.end(), data, data + pkt->data.frame.sz);
        out->key = out->key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    return out;
}

// ---- decoder ----

struct VideoDecoder::Impl {
    vpx_codec_ctx_t ctx{};
    bool open = false;
    int width = 0, height = 0;  // the size of the last frame decoded
    ~Impl() {
        if (open) vpx_codec_destroy(&ctx);
    }
};

VideoDecoder::VideoDecoder(video::Codec codec) : codec_(codec), impl_(std::make_unique<Impl>()) {
    vpx_codec_dec_cfg_t cfg{1, 0, 0};
    vpx_codec_iface_t* iface = codec == video::Codec::vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
    if (vpx_codec_dec_init(&impl_->ctx, iface, &cfg, 0)) fail("decoder", &impl_->ctx);
    impl_->open = true;
}

VideoDecoder::~VideoDecoder() = default;

VideoPicture VideoDecoder::decode(const video::FrameView& f) {
    const auto& h = f.header;
    if (needs_key_ && !h.key) throw VideoError("waiting for a key frame");
    // Any refusal leaves a hole in the stream: only a key frame follows it.
    needs_key_ = true;
    if (h.codec != codec_) throw VideoError("frame of another codec");
    if (static_cast<long long>(h.width) * h.height > video::max_pixels) throw VideoError("picture too large");
    if (f.bitstream.size() > std::size_t(0xffffffff)) throw VideoError("frame too large");
    // The size the bitstream states must be the header's before the decoder sees it: the
    // decoder would otherwise set itself up for whatever size a peer wrote.
    if (codec_ == video::Codec::vp9) {
        // A superframe holds several frames, each with a header of its own this check
        // would not see; the encoder here never makes one (no frames held back).
        if (vp9_superframe(f.bitstream)) throw VideoError("VP9 superframes are not taken");
        const auto stated = vp9_stated_size(f.bitstream);
        if (stated && (stated->first != h.width || stated->second != h.height))
            throw VideoError("frame size differs from its header");
        if (!stated && (impl_->width != h.width || impl_->height != h.height))
            throw VideoError("frame size differs from its header");
    } else {
        vpx_codec_stream_info_t si{};
        si.sz = sizeof(si);
        const bool ok = vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), f.bitstream.data(), unsigned(f.bitstream.size()),
                                                   &si) == VPX_CODEC_OK;
        if (h.key && (!ok || !si.is_kf || int(si.w) != h.width || int(si.h) != h.height))
            throw VideoError("frame size differs from its header");
        if (!h.key && (impl_->width != h.width || impl_->height != h.height))
            throw VideoError("frame size differs from its header");
    }
    if (vpx_codec_decode(&impl_->ctx, f.bitstream.data(), unsigned(f.bitstream.size()), nullptr, 0))
        fail("decode", &impl_->ctx);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&impl_->ctx, &it);
    if (!img) throw VideoError("frame decoded to no picture");
    if (int(img->d_w) != h.width || int(img->d_h) != h.height) throw VideoError("frame size differs from its header");
    if (img->fmt != VPX_IMG_FMT_I420) throw VideoError("picture not in 4:2:0");
    VideoPicture out;
    out.width = h.width;
    out.height = h.height;
    out.bgrx.resize(std::size_t(h.width) * std::size_t(h.height) * 4);
    libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2], img->stride[2],
                       out.bgrx.data(), h.width * 4, h.width, h.height);
    impl_->width = h.width;
    impl_->height = h.height;
    needs_key_ = false;
    return out;
}

}  // namespace tovrel
