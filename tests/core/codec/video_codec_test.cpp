// VP9 and VP8 through the wrappers: pictures come back at their own size and close to what
// went in; key frames when asked; and a decoder refuses, without decoding, frames whose
// header lies about the size, frames of another codec, and anything but a key frame after
// a failure, then takes the next key frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/codec/video_codec.hpp"
#include "core/wire/video_frame.hpp"

using namespace tovrel;

namespace {

// A screen-like picture: a light page with dark stripes of "text" that move with `t`.
struct Picture {
    int w, h;
    std::vector<std::uint8_t> px;
    Picture(int w_, int h_, int t) : w(w_), h(h_), px(std::size_t(w_) * h_ * 4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool ink = ((y / 4) % 3 == 0) && ((x + t * 3) / 5) % 4 != 0;
                std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
                p[0] = p[1] = p[2] = ink ? 30 : 240;
                p[3] = 0;
            }
    }
    BgrxFrame frame() const { return {w, h, w * 4, px.data()}; }
};

double mean_abs_diff(const Picture& a, const VideoPicture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.px.size(); i += 4) sum += std::abs(int(a.px[i + 1]) - int(b.bgrx[i + 1]));
    return sum / (double(a.px.size()) / 4);
}

Bytes wrap(const VideoEncoder::Frame& f, video::Codec c, std::uint32_t n, int w, int h) {
    return video::frame({c, f.key, n, w, h}, f.data);
}

class BothCodecs : public ::testing::TestWithParam<video::Codec> {};

TEST_P(BothCodecs, RoundTripAtOwnSizeWithKeyFramesOnRequestAndScaledFromAnother) {
    const video::Codec codec = GetParam();
    for (auto [w, h] : {std::pair{320, 180}, std::pair{161, 97}}) {
        VideoEncoder enc({.codec = codec, .width = w, .height = h, .kbps = 1500});
        VideoDecoder dec(codec);
        for (int i = 0; i < 6; ++i) {
            const Picture pic(w, h, i);
            const bool ask_key = i == 0 || i == 4;
            const auto f = enc.encode(pic.frame(), ask_key);
            ASSERT_TRUE(f) << i;
            EXPECT_EQ(f->key, ask_key) << i;
            const auto plain = wrap(*f, codec, std::uint32_t(i), w, h);
            const auto view = video::parse(plain);
            ASSERT_TRUE(view);
            const VideoPicture out = dec.decode(*view);
            EXPECT_EQ(out.width, w);
            EXPECT_EQ(out.height, h);
            ASSERT_EQ(out.bgrx.size(), std::size_t(w) * h * 4);
            EXPECT_LT(mean_abs_diff(pic, out), 20.0) << "frame " << i << " " << w << "x" << h;
        }
        // A picture of another size is scaled to the encoder's: a grey twice as large
        // arrives at the encoder's size, still grey.
        const std::vector<std::uint8_t> grey(std::size_t(w) * 2 * h * 2 * 4, 128);
        const auto big = enc.encode({w * 2, h * 2, w * 8, grey.data()}, true);
        ASSERT_TRUE(big);
        const VideoPicture out = dec.decode(*video::parse(wrap(*big, codec, 9, w, h)));
        ASSERT_EQ(out.width, w);
        const std::size_t pixels = out.bgrx.size() / 4;
        for (const std::size_t px : {std::size_t(0), pixels / 2, pixels - 1})
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.bgrx[px * 4 + c], 128, 6) << px;
        EXPECT_THROW(enc.encode({w, h, w * 4, nullptr}, false), VideoError);
    }
}

TEST_P(BothCodecs, HostileFramesAreRefusedAndAKeyFrameRecovers) {
    const video::Codec codec = GetParam();
    const video::Codec other = codec == video::Codec::vp9 ? video::Codec::vp8 : video::Codec::vp9;
    VideoEncoder enc({.codec = codec, .width = 256, .height = 144});
    const auto key = enc.encode(Picture(256, 144, 0).frame(), true);
    const auto inter = enc.encode(Picture(256, 144, 1).frame(), false);
    ASSERT_TRUE(key && inter);

    VideoDecoder dec(codec);
    auto decode = [&](const Bytes& plain) { return dec.decode(*video::parse(plain)); };
    // Before any key frame, an inter frame is refused.
    EXPECT_THROW(decode(wrap(*inter, codec, 1, 256, 144)), VideoError);
    const struct {
        const char* what;
        Bytes plain;
    } lies[] = {
        {"a larger size than the bitstream's", wrap(*key, codec, 0, 4096, 2160)},
        {"a smaller size", wrap(*key, codec, 0, 128, 144)},
        {"a size above a 5K screen", wrap(*key, codec, 0, 8192, 8192)},
        {"another codec", video::frame({other, true, 0, 256, 144}, key->data)},
        {"a cut bitstream", video::frame({codec, true, 0, 256, 144}, std::span(key->data).first(3))},
        {"noise", video::frame({codec, true, 0, 256, 144}, Bytes(200, 0x5a))},
    };
    for (const auto& lie : lies) {
        // In a stream that decodes, a refused frame leaves a hole: only a key frame follows.
        EXPECT_EQ(decode(wrap(*key, codec, 0, 256, 144)).width, 256);
        EXPECT_THROW(decode(lie.plain), VideoError) << lie.what;
        EXPECT_TRUE(dec.needs_key()) << lie.what;
        EXPECT_THROW(decode(wrap(*inter, codec, 1, 256, 144)), VideoError) << "inter after " << lie.what;
    }
    if (codec == video::Codec::vp9) {
        // A superframe would carry frames whose headers are not checked.
        EXPECT_EQ(decode(wrap(*key, codec, 0, 256, 144)).width, 256);
        Bytes b = key->data;
        b.insert(b.end(), {0xc1, 0x10, 0x00, 0x10, 0x00, 0xc1});  // an index of two frames
        EXPECT_THROW(decode(video::frame({codec, true, 0, 256, 144}, b)), VideoError);
        EXPECT_TRUE(dec.needs_key());
    }
    // The real key frame, then its inter frame, decode.
    EXPECT_EQ(decode(wrap(*key, codec, 0, 256, 144)).width, 256);
    EXPECT_FALSE(dec.needs_key());
    EXPECT_EQ(decode(wrap(*inter, codec, 1, 256, 144)).height, 144);
    // An inter frame whose header claims another size is refused before decoding.
    const auto inter2 = enc.encode(Picture(256, 144, 2).frame(), false);
    EXPECT_THROW(decode(wrap(*inter2, codec, 2, 512, 144)), VideoError);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BothCodecs, ::testing::Values(video::Codec::vp9, video::Codec::vp8),
                         [](const auto& info) { return std::string(video::codec_name(info.param)); });

TEST(VideoCodecs, BestFirst) {
    const auto c = video_codecs();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], video::Codec::vp9);
    EXPECT_EQ(c[1], video::Codec::vp8);
}

}  // namespace
