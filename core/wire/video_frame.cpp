#include "core/wire/video_frame.hpp"

namespace tovrel::video {

std::string_view codec_name(Codec c) {
    switch (c) {
        case Codec::vp8: return "vp8";
        case Codec::vp9: return "vp9";
    }
    return {};
}

std::optional<Codec> codec_named(std::string_view name) {
    if (name == "vp8") return Codec::vp8;
    if (name == "vp9") return Codec::vp9;
    return std::nullopt;
}

Bytes frame(const Header& h, std::span<const std::uint8_t> bitstream) {
    Bytes out;
    out.reserve(header_size + bitstream.size());
    out.push_back(marker);
    out.push_back(static_cast<std::uint8_t>(h.codec));
    out.push_back(h.key ? key_flag : 0);
    out.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(h.number >> shift));
    out.push_back(static_cast<std::uint8_t>(h.width >> 8));
    out.push_back(static_cast<std::uint8_t>(h.width));
    out.push_back(static_cast<std::uint8_t>(h.height >> 8));
    out.push_back(static_cast<std::uint8_t>(h.height));
    out.insert(out.end(), bitstream.begin(), bitstream.end());
    return out;
}

std::optional<FrameView> parse(std::span<const std::uint8_t> p) {
    if (p.size() <= header_size || p[0] != marker) return std::nullopt;
    FrameView v;
    if (p[1] != static_cast<std::uint8_t>(Codec::vp8) && p[1] != static_cast<std::uint8_t>(Codec::vp9))
        return std::nullopt;
    v.header.codec = static_cast<Codec>(p[1]);
    if ((p[2] & ~key_flag) != 0 || p[3] != 0) return std::nullopt;
    v.header.key = (p[2] & key_flag) != 0;
    v.header.number = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    v.header.width = p[8] << 8 | p[9];
    v.header.height = p[10] << 8 | p[11];
    if (v.header.width < 1 || v.header.width > max_side || v.header.height < 1 || v.header.height > max_side)
        return std::nullopt;
    v.bitstream = p.subspan(header_size);
    return v;
}

}  // namespace tovrel::video
