#pragma once
// The share loop's video stream: its encoder (made again for a new codec or picture size),
// frame numbers, when the last key frame went, the rate and size it follows, and the frame
// made.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/codec/video_codec.hpp"
#include "core/session/session.hpp"
#include "core/session/video_rate.hpp"
#include "core/session/video_size.hpp"

namespace tovrel {

struct Session::VideoShare {
    VideoShare(VideoRate::Rules rules, VideoScale::Rules scale_rules) : rate(rules), scale(scale_rules) {}
    VideoRate rate;
    VideoScale scale;
    std::unique_ptr<VideoEncoder> encoder;
    std::uint32_t number = 0;
    std::optional<std::chrono::steady_clock::time_point> last_key;
    Bytes plaintext;   // the frame made by share_video
    bool key = false;  // and whether it is a key frame, whose write time says little about the link
};

}  // namespace tovrel
