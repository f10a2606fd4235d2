#pragma once
// Video pictures of the screen through libvpx: VP9 (tuned for screens) and VP8. The
// encoder takes BGRX pictures, scaled to its size when they are of another, and follows a
// target bit rate; the
// decoder turns one frame's bitstream back into a BGRX picture and refuses anything that
// is not what the frame's header promised.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/platform/capture.hpp"
#include "core/wire/video_frame.hpp"

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

class VideoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VideoEncoder {
public:
    struct Settings {
        video::Codec codec = video::Codec::vp9;
        int width = 0, height = 0;  // even sizes only are lossless in 4:2:0; odd ones are fine
        int kbps = 2000;            // the target bit rate
        int threads = 2;
    };
    struct Frame {
        Bytes data;  // one frame of the codec's bitstream
        bool key = false;
    };

    explicit VideoEncoder(Settings s);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // One picture, scaled to the encoder's size when it is of another; `key` asks for a key
    // frame. Nothing when the rate control dropped the picture.
    std::optional<Frame> encode(const BgrxFrame& picture, bool key);
    // The target bit rate from the next picture on.
    void set_kbps(int kbps);

    const Settings& settings() const { return s_; }

private:
    struct Impl;
    Settings s_;
    std::unique_ptr<Impl> impl_;
};

// A decoded picture, 4 bytes a pixel, blue, green, red, 255.
struct VideoPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgrx;
};

class VideoDecoder {
public:
    explicit VideoDecoder(video::Codec codec);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes the frame; throws VideoError when the bitstream is refused, or decodes to a
    // size other than the header's. After an error only a key frame is decoded again.
    VideoPicture decode(const video::FrameView& frame);

    video::Codec codec() const { return codec_; }
    bool needs_key() const { return needs_key_; }

private:
    struct Impl;
    video::Codec codec_;
    bool needs_key_ = true;
    std::unique_ptr<Impl> impl_;
};

// The codecs this build encodes and decodes, best first.
std::span<const video::Codec> video_codecs();

}  // namespace tovrel
