// The banded encoder against TurboJPEG's one-call encoder: the same bytes for the same
// pixels, however the rows are handed over.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/codec/band_jpeg.hpp"

namespace tovrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// frame() points into pixels, so the Picture must outlive any BgrxFrame taken from it. stride is
// in bytes.
struct Picture {
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t> pixels;
    BgrxFrame frame() const { return {width, height, stride, pixels.data()}; }
};

// Noise compresses worst, gradient changes smoothly until it wraps, and text has hard edges
// between two grey levels.
enum class Kind { noise, gradient, text };

// `pad` unused bytes after each row, as a capture's stride may have.
Picture make(Kind kind, int w, int h, int pad = 0) {
    Picture p{w, h, w * 4 + pad, {}};
    p.pixels.resize(static_cast<std::size_t>(p.stride) * h);
    // Seeded from the size, so the same call makes the same picture each time.
    std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &p.pixels[static_cast<std::size_t>(y) * p.stride + x * 4];
            // The fourth, unused byte is filled too, so an encoder that let it into the colours
            // would give different bytes.
            for (int c = 0; c < 4; ++c) {
                switch (kind) {
                    case Kind::noise: px[c] = static_cast<std::uint8_t>(rng()); break;
                    // A different slope for each channel: at x = 10, y = 2 the four bytes are 16,
                    // 24, 32 and 40.
                    case Kind::gradient: px[c] = static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c)) & 255); break;
                    // Diagonal strokes two pixels wide, plus two full dark rows in every 14.
                    case Kind::text: px[c] = ((x / 2 + y / 3) % 7 == 0 || (y % 14) > 11) ? 20 : 240; break;
                }
            }
        }
    return p;
}

// The reference to compare with. A null buffer and zero size let TurboJPEG allocate the output,
// which is copied before tjFree releases it. Flags of 0 leave the choice of DCT to the library. A
// failed call returns no bytes.
Bytes turbojpeg(const BgrxFrame& f, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, f.data, f.width, f.stride, f.height, TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
    Bytes jpeg = rc == 0 ? Bytes(out, out + size) : Bytes{};
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

TEST(BandJpeg, MakesTurboJpegsBytes) {
    // Sizes are chosen around the 16-row band, which is also the 16x16 block of 4:2:0. 33x17 runs
    // one column and one row past whole blocks, 41 rows end in a band of 9, and the padded case
    // has a stride of 412 bytes for 400 bytes of pixels.
    const struct {
        const char* name;
        Kind kind;
        int width, height, pad, quality;
    } cases[] = {
        {"a scaled screen of text, q60", Kind::text, 1280, 720, 0, 60},
        {"the lowest adaptive step, q30", Kind::text, 800, 450, 0, 30},
        {"a gradient, q60", Kind::gradient, 1024, 576, 0, 60},
        {"q96 switches to the accurate DCT", Kind::gradient, 320, 200, 0, 96},
        {"noise at q100: megabytes, the output grows", Kind::noise, 1280, 720, 0, 100},
        {"odd sizes: half blocks at the edges", Kind::noise, 33, 17, 0, 60},
        {"one pixel", Kind::gradient, 1, 1, 0, 60},
        {"a height that is not a whole band", Kind::text, 64, 41, 0, 75},
        {"rows with padding after them", Kind::text, 100, 50, 12, 60},
        {"quality 1", Kind::noise, 48, 48, 0, 1},
    };
    BandJpeg encoder;  // one for all: nothing of a picture may leak into the next
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = make(c.kind, c.width, c.height, c.pad);
        const Bytes expected = turbojpeg(p.frame(), c.quality);
        // An empty reference would match an encoder that also produced nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(encoder.encode(p.frame(), c.quality), expected);
    }
}

// Each band from a buffer of its own, so a row taken from the wrong band or at the wrong
// offset changes the bytes.
TEST(BandJpeg, TakesEachBandWhereTheCallbackSays) {
    const Picture p = make(Kind::text, 200, 75, 0);
    std::vector<RowSpan> asked;
    // Holds every band's buffer until the encode is over. Growing the outer vector moves the inner
    // ones but not their storage, so pointers already returned stay valid.
    std::vector<std::vector<std::uint8_t>> copies;
    BandJpeg encoder;
    const Bytes banded = encoder.encode(p.width, p.height, 60, [&](RowSpan r) {
        asked.push_back(r);
        // 900 bytes a row against the picture's 800, so the encoder must use the stride returned
        // with each band.
        auto& copy = copies.emplace_back(static_cast<std::size_t>(r.bottom - r.top) * 900, 0);
        // y counts from the top of the picture, the copy from the top of the band: row 70 of the
        // last band lands at row 6, byte 5400.
        for (int y = r.top; y < r.bottom; ++y)
            std::copy_n(&p.pixels[static_cast<std::size_t>(y) * p.stride], p.width * 4, &copy[(y - r.top) * 900]);
        return BgrxFrame{p.width, r.bottom - r.top, 900, copy.data()};
    });
    EXPECT_EQ(banded, turbojpeg(p.frame(), 60));
    // Top to bottom, each row asked for once, and the last band only the 11 rows that remain.
    const std::vector<RowSpan> bands{{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 75}};
    EXPECT_EQ(asked, bands);
}

// A picture can fail part way, when the callback throws, or at the start, on bad arguments. After
// either, the same encoder has to give the reference bytes again.
TEST(BandJpeg, AFailedPictureLeavesTheEncoderReady) {
    const Picture p = make(Kind::gradient, 64, 64);
    BandJpeg encoder;
    int calls = 0;
    EXPECT_THROW(encoder.encode(64, 64, 60,
                                [&](RowSpan r) -> BgrxFrame {
                                    // The third of four bands, so two have already gone in when
                                    // the exception passes through encode.
                                    if (++calls == 3) throw std::runtime_error("capture lost");
                                    return {64, r.bottom - r.top, p.stride, p.pixels.data() + r.top * p.stride};
                                }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3) << "no band asked for after the failure";
    EXPECT_EQ(encoder.encode(p.frame(), 60), turbojpeg(p.frame(), 60));

    // A zero width or height, a width beyond the 65535 that JPEG's 16-bit size fields can hold,
    // and qualities just outside 1 to 100.
    for (const auto& [w, h, q] : {std::tuple{0, 10, 60}, std::tuple{10, 0, 60}, std::tuple{70000, 10, 60},
                                  std::tuple{10, 10, 0}, std::tuple{10, 10, 101}})
        EXPECT_THROW(encoder.encode(w, h, q, [&](RowSpan) { return p.frame(); }), std::invalid_argument)
            << w << "x" << h << " q" << q;
    EXPECT_EQ(encoder.encode(p.frame(), 60), turbojpeg(p.frame(), 60));
}

}  // namespace
}  // namespace tovrel
