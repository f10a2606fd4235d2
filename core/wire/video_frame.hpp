#pragma once
// A video frame: the plaintext of a sealed screen frame between peers that agreed on a
// video codec. A JPEG frame (first byte 0xFF) and a sealed JSON message (first byte '{')
// never start with the marker, so the three kinds are told apart by their first byte.
//
//   offset 0   1 byte   marker 0x56 (ASCII "V")
//   offset 1   1 byte   codec: 1 VP8, 2 VP9
//   offset 2   1 byte   flags: bit 0 set on a key frame; the other bits are zero
//   offset 3   1 byte   zero
//   offset 4   4 bytes  frame number, big-endian: one more than the frame before in the
//                       stream, from any value at a key frame
//   offset 8   2 bytes  width in pixels, big-endian, 1 to 8192
//   offset 10  2 bytes  height in pixels, big-endian, 1 to 8192
//   offset 12  rest     one frame of the codec's bitstream (as a WebCodecs
//                       EncodedVideoChunk holds it), at least one byte
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/wire/bytes.hpp"

namespace tovrel::video {

enum class Codec : std::uint8_t { vp8 = 1, vp9 = 2 };

inline constexpr std::uint8_t marker = 0x56;
inline constexpr std::size_t header_size = 12;
inline constexpr int max_side = 8192;
inline constexpr std::uint8_t key_flag = 0x01;
// The largest picture a viewer decodes (a 5K screen); a larger screen is shared as JPEG.
inline constexpr long long max_pixels = 5120LL * 2880;

struct Header {
    Codec codec = Codec::vp9;
    bool key = false;
    std::uint32_t number = 0;
    int width = 0, height = 0;
};

struct FrameView {
    Header header;
    std::span<const std::uint8_t> bitstream;  // inside the plaintext given to parse()
};

// The codec's name in the capability message ("vp8", "vp9"); none for an unknown name.
std::string_view codec_name(Codec c);
std::optional<Codec> codec_named(std::string_view name);

// A plaintext that starts as a video frame does; parse() says whether it is a good one.
inline bool is_video(std::span<const std::uint8_t> plaintext) { return !plaintext.empty() && plaintext[0] == marker; }

Bytes frame(const Header& h, std::span<const std::uint8_t> bitstream);
// None for a frame too short, of an unknown codec, with unknown flags or a size out of range.
std::optional<FrameView> parse(std::span<const std::uint8_t> plaintext);

}  // namespace tovrel::video
