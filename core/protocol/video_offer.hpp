#pragma once
// The sealed "video" message (what an end decodes and encodes), "key-frame" request and
// "view" size, and the sharing end's choice of codec.
#include <optional>
#include <span>
#include <vector>

#include "core/base/json.hpp"
#include "core/wire/video_frame.hpp"

namespace tovrel::sealed {

struct VideoOffer {
    std::vector<video::Codec> decodes, encodes;  // best first, each codec once
};

// A peer lists at most this many names in each list; the rest are not looked at.
inline constexpr std::size_t max_offered_codecs = 8;

Json video_offer(std::span<const video::Codec> decodes, std::span<const video::Codec> encodes);
// A received object of kind "video": unknown names, names that are no text, and a list
// that is no array count as nothing offered.
VideoOffer read_video_offer(const Json& v);

Json key_frame_request();

// The viewer's area: both sides whole numbers in 1..video::max_side.
struct ViewArea {
    int width = 0, height = 0;
};
Json view_area(ViewArea a);
// A received object of kind "view": nothing unless both members are such numbers.
std::optional<ViewArea> read_view_area(const Json& v);

// The first codec of `ours` (this end encodes, best first) that the peer decodes.
std::optional<video::Codec> pick_codec(std::span<const video::Codec> ours, const VideoOffer& peer);

}  // namespace tovrel::sealed
