#include "core/protocol/video_offer.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/wire/sealed_messages.hpp"

namespace tovrel::sealed {

namespace {

Json names(std::span<const video::Codec> codecs) {
    Json a = Json::array();
    for (const auto c : codecs) a.push_back(std::string(video::codec_name(c)));
    return a;
}

std::vector<video::Codec> codecs_in(const Json& v, const char* member) {
    std::vector<video::Codec> out;
    const auto it = v.find(member);
    if (it == v.end() || !it->is_array()) return out;
    std::size_t looked = 0;
    for (const auto& name : *it) {
        if (++looked > max_offered_codecs) break;
        if (!name.is_string()) continue;
        const auto c = video::codec_named(name.get_ref<const std::string&>());
        if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
    }
    return out;
}

}  // namespace

Json video_offer(std::span<const video::Codec> decodes, std::span<const video::Codec> encodes) {
    return Json{{kind, video}, {member::decodes, names(decodes)}, {member::encodes, names(encodes)}};
}

VideoOffer read_video_offer(const Json& v) { return {codecs_in(v, member::decodes), codecs_in(v, member::encodes)}; }

Json key_frame_request() { return Json{{kind, key_frame}}; }

Json view_area(ViewArea a) {
    return Json{{kind, view}, {member::view_width, a.width}, {member::view_height, a.height}};
}

std::optional<ViewArea> read_view_area(const Json& v) {
    auto side = [&](const char* member) -> std::optional<int> {
        const auto it = v.find(member);
        if (it == v.end() || !it->is_number_integer()) return std::nullopt;
        // Signed and unsigned both: a huge unsigned number must not wrap into range.
        if (it->is_number_unsigned()) {
            const auto n = it->get<std::uint64_t>();
            if (n < 1 || n > std::uint64_t(video::max_side)) return std::nullopt;
            return int(n);
        }
        const auto n = it->get<std::int64_t>();
        if (n < 1 || n > video::max_side) return std::nullopt;
        return int(n);
    };
    const auto w = side(member::view_width), h = side(member::view_height);
    if (!w || !h) return std::nullopt;
    return ViewArea{*w, *h};
}

std::optional<video::Codec> pick_codec(std::span<const video::Codec> ours, const VideoOffer& peer) {
    for (const auto c : ours)
        if (std::find(peer.decodes.begin(), peer.decodes.end(), c) != peer.decodes.end()) return c;
    return std::nullopt;
}

}  // namespace tovrel::sealed
