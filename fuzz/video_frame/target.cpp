// Video frames from a peer, as the viewer meets them: a run of plaintexts, each two
// length bytes (big-endian) then the bytes, parsed and handed to a VP9 and a VP8 decoder
// in turn. Checked: a frame parses only with a known codec, no unknown flag and a size in
// range; a decoder either refuses with VideoError or gives a picture of exactly the
// header's size; after a refusal it decodes nothing but a key frame.
#include <cstdint>
#include <span>

#include "core/codec/video_codec.hpp"
#include "core/wire/video_frame.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VideoDecoder vp9(video::Codec::vp9), vp8(video::Codec::vp8);
    std::span<const std::uint8_t> rest(data, size);
    for (int frames = 0; rest.size() >= 2 && frames < 16; ++frames) {
        const std::size_t n = std::min<std::size_t>(std::size_t(rest[0]) << 8 | rest[1], rest.size() - 2);
        const auto plain = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        const auto v = video::parse(plain);
        if (!v) continue;
        FUZZ_CHECK(v->header.codec == video::Codec::vp8 || v->header.codec == video::Codec::vp9);
        FUZZ_CHECK(v->header.width >= 1 && v->header.width <= video::max_side);
        FUZZ_CHECK(v->header.height >= 1 && v->header.height <= video::max_side);
        FUZZ_CHECK(!v->bitstream.empty());
        FUZZ_CHECK(video::frame(v->header, v->bitstream) == Bytes(plain.begin(), plain.end()));
        VideoDecoder& dec = v->header.codec == video::Codec::vp9 ? vp9 : vp8;
        const bool waiting = dec.needs_key();
        try {
            const VideoPicture pic = dec.decode(*v);
            FUZZ_CHECK(!waiting || v->header.key);
            FUZZ_CHECK(pic.width == v->header.width && pic.height == v->header.height);
            FUZZ_CHECK(pic.bgrx.size() == std::size_t(pic.width) * std::size_t(pic.height) * 4);
            FUZZ_CHECK(!dec.needs_key());
        } catch (const VideoError&) {
            FUZZ_CHECK(dec.needs_key());
        }
    }
    return 0;
}
