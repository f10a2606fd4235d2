// The size check the viewer makes before a frame reaches an image decoder: real encoder
// output, and hand-made headers at every turn of the segment walk.
#include <gtest/gtest.h>

#include <vector>

#include "core/codec/jpeg_header.hpp"
#include "core/codec/screen_jpeg.hpp"

namespace tovrel {
namespace {

using Segments = std::vector<std::uint8_t>;

// SOI, then the bytes as given.
Segments jpeg(std::initializer_list<Segments> parts) {
    // Parts are joined as they come, with no check, so a part may be a whole segment or loose
    // broken bytes. With no parts the result is just the two bytes FF D8.
    Segments out = {0xFF, 0xD8};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A segment with its two length bytes (covering themselves and the payload).
Segments segment(std::uint8_t marker, Segments payload) {
    // The two marker bytes are not counted. An empty payload gives 2, the smallest length a
    // segment can state, and dht's 20 bytes below give 22, written as 00 16.
    const std::size_t length = payload.size() + 2;
    // Inserted in front: appending trips GCC 12's false -Warray-bounds in vector::insert.
    payload.insert(payload.begin(),
                   {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    return payload;
}

// A frame header of w × h with three components.
Segments frame(std::uint8_t marker, int w, int h) {
    // Height comes before width, each high byte first: 1280 × 720 is written 02 D0 05 00. Only the
    // low 16 bits of each are kept, so 65535 is the largest side this can write. The marker is
    // left to the caller, so one payload serves all the frame types tested.
    return segment(marker, {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 3, 1, 0x22, 0, 2, 0x11, 1,
                            3, 0x11, 1});
}

const Segments app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
// C4 lies among the frame header markers C0 to CF but starts Huffman tables, so a walk that took
// the whole range for frames would read a size out of these zeros. The round brackets matter: they
// make 20 zero bytes, where braces would make the two bytes 20 and 0.
const Segments dht = segment(0xC4, Segments(20, 0));
const Segments sos = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});

// Size and verdict are kept apart because a header can be readable and still too large: 8193 × 10
// has a size but is not viewable.
struct Case {
    const char* name;
    Segments bytes;
    std::optional<JpegSize> size;
    bool viewable;
};

TEST(JpegHeader, SizesAndVerdicts) {
    // The limit holds for each side, not for the area: 8192 × 8192 passes while 8193 × 10 fails.
    // Several broken rows end in a good 16 × 16 frame, so a walk that read on past the fault would
    // find a size and fail the row.
    const std::vector<Case> cases = {
        {"baseline after APP0 and DHT", jpeg({app0, dht, frame(0xC0, 1280, 720), sos}), JpegSize{1280, 720}, true},
        {"progressive", jpeg({frame(0xC2, 640, 480)}), JpegSize{640, 480}, true},
        {"arithmetic lossless", jpeg({frame(0xCF, 3, 2)}), JpegSize{3, 2}, true},
        {"the largest viewable square", jpeg({frame(0xC0, 8192, 8192)}), JpegSize{8192, 8192}, true},
        {"one column too wide", jpeg({frame(0xC0, 8193, 10)}), JpegSize{8193, 10}, false},
        {"one row too tall", jpeg({frame(0xC1, 10, 8193)}), JpegSize{10, 8193}, false},
        {"the largest a header can say", jpeg({frame(0xC0, 65535, 65535)}), JpegSize{65535, 65535}, false},
        {"fill bytes and a restart marker before the frame",
         jpeg({{0xFF, 0xFF, 0xFF}, {0xD0}, app0, frame(0xC0, 16, 16)}), JpegSize{16, 16}, true},
        {"empty", {}, std::nullopt, false},
        {"start of image only", jpeg({}), std::nullopt, false},
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, std::nullopt, false},
        {"a sealed JSON message", {'{', '"', 't', '"', ':', '"', 'z', 'z', '"', '}'}, std::nullopt, false},
        {"no marker after the start", jpeg({{0x00, 0xC0}}), std::nullopt, false},
        {"scan before any frame header", jpeg({app0, sos, frame(0xC0, 16, 16)}), std::nullopt, false},
        {"end of image before any frame header", jpeg({{0xFF, 0xD9}, frame(0xC0, 16, 16)}), std::nullopt, false},
        {"a second start of image", jpeg({{0xFF, 0xD8}, frame(0xC0, 16, 16)}), std::nullopt, false},
        {"segment longer than the bytes", jpeg({{0xFF, 0xE0, 0x01, 0x00, 'J'}}), std::nullopt, false},
        {"segment length under two", jpeg({{0xFF, 0xE0, 0x00, 0x01}, frame(0xC0, 16, 16)}), std::nullopt, false},
        {"length cut after its first byte", jpeg({{0xFF, 0xE0, 0x00}}), std::nullopt, false},
        {"frame header too short for a size", jpeg({segment(0xC0, {8, 0, 16, 0})}), std::nullopt, false},
        {"height left to a DNL", jpeg({frame(0xC0, 16, 0)}), std::nullopt, false},
        {"zero width", jpeg({frame(0xC0, 0, 16)}), std::nullopt, false},
        {"DAC and JPG are no frame headers", jpeg({segment(0xCC, {0, 0}), segment(0xC8, {}), frame(0xC3, 5, 6)}),
         JpegSize{5, 6}, true},
        {"fill bytes to the end", jpeg({{0xFF, 0xFF}}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_size(c.bytes), c.size);
        EXPECT_EQ(viewable_jpeg(c.bytes), c.viewable);
    }
}

TEST(JpegHeader, ReadsWhatTheScreenEncoderWrites) {
    JpegEncoder encoder;
    // 333 × 1999 fills no whole number of 8 × 8 blocks, so the header has to give the picture's
    // own size and not that of the padded blocks.
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{1280, 720}, std::pair{333, 1999}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x80);
        const Bytes picture = encoder.compress(BgrxFrame{w, h, w * 4, pixels.data()}, 60);
        EXPECT_EQ(jpeg_size(picture), (JpegSize{w, h}));
        EXPECT_TRUE(viewable_jpeg(picture));
        // A cut picture gives no size or the right one, never another.
        for (std::size_t cut = 0; cut < 700 && cut < picture.size(); ++cut) {
            // Cuts run from no bytes at all up to 699, one byte at a time, so they also fall
            // inside markers, lengths and the size fields.
            const auto size = jpeg_size(std::span(picture).first(cut));
            if (size) {
                EXPECT_EQ(*size, (JpegSize{w, h})) << cut;
            }
        }
    }
}

}  // namespace
}  // namespace tovrel
