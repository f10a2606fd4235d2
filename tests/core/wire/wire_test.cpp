// Wire facts with edge cases: input event kinds, the file chunk frame and the video frame.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/wire/file_chunk.hpp"
#include "core/wire/input_events.hpp"
#include "core/wire/video_frame.hpp"

namespace tovrel::test {
namespace {

TEST(InputEvents, SevenTwoLetterKinds) {
    for (const char* k : {"mm", "md", "mu", "mw", "kd", "ku", "ty"}) EXPECT_TRUE(input::is_input_kind(k)) << k;
    for (const char* k : {"", "m", "MM", "mmm", "chatmsg", "zz", "t"}) EXPECT_FALSE(input::is_input_kind(k)) << k;
}

TEST(FileChunk, FrameLayoutAndParse) {
    const Bytes sealed = {1, 2, 3, 4, 5};
    const Bytes f = file_chunk::frame("0123456789abcdef", sealed);
    ASSERT_EQ(f.size(), 2 + 16 + sealed.size());
    EXPECT_EQ(f[0], 0x46);
    EXPECT_EQ(f[1], 16);
    EXPECT_EQ(std::string(f.begin() + 2, f.begin() + 18), "0123456789abcdef");
    EXPECT_EQ(Bytes(f.begin() + 18, f.end()), sealed);

    const auto v = file_chunk::parse(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fid, "0123456789abcdef");
    EXPECT_EQ(Bytes(v->sealed.begin(), v->sealed.end()), sealed);

    EXPECT_THROW(file_chunk::frame(std::string(256, 'x'), sealed), std::invalid_argument);
}

TEST(FileChunk, WhatCountsAsAChunk) {
    const struct {
        const char* name;
        Bytes msg;
        bool chunk;
        bool parses;
    } cases[] = {
        {"three bytes with the marker", {0x46, 1, 'a'}, false, false},
        {"four bytes with the marker", {0x46, 1, 'a', 9}, true, true},
        {"empty ID", {0x46, 0, 9, 9}, true, true},
        {"ID running past the end", {0x46, 9, 'a', 'b'}, true, false},
        {"ID filling the frame", {0x46, 2, 'a', 'b'}, true, true},
        {"another first byte", {0x47, 1, 'a', 9}, false, false},
        {"empty", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_chunk::is_chunk(c.msg), c.chunk);
        // The relay holds frames as text; it must see chunks the same way.
        EXPECT_EQ(file_chunk::is_chunk(std::string_view(reinterpret_cast<const char*>(c.msg.data()), c.msg.size())),
                  c.chunk);
        EXPECT_EQ(file_chunk::parse(c.msg).has_value(), c.parses);
    }
}

}  // namespace
TEST(VideoFrame, LayoutAndParse) {
    const Bytes bits = {9, 8, 7};
    const Bytes f = video::frame({video::Codec::vp9, true, 0x01020304, 1920, 1080}, bits);
    const Bytes expected = {0x56, 2, 1, 0, 1, 2, 3, 4, 0x07, 0x80, 0x04, 0x38, 9, 8, 7};
    EXPECT_EQ(f, expected);
    const auto v = video::parse(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.codec, video::Codec::vp9);
    EXPECT_TRUE(v->header.key);
    EXPECT_EQ(v->header.number, 0x01020304u);
    EXPECT_EQ(v->header.width, 1920);
    EXPECT_EQ(v->header.height, 1080);
    EXPECT_EQ(Bytes(v->bitstream.begin(), v->bitstream.end()), bits);
    EXPECT_EQ(video::codec_named("vp8"), video::Codec::vp8);
    EXPECT_EQ(video::codec_named("VP9"), std::nullopt);
    EXPECT_EQ(video::codec_name(video::Codec::vp9), "vp9");
}

TEST(VideoFrame, RefusedHeaders) {
    const Bytes good = video::frame({video::Codec::vp8, false, 7, 640, 480}, Bytes{1});
    auto with = [&](std::size_t at, std::uint8_t b) {
        Bytes f = good;
        f[at] = b;
        return f;
    };
    const struct {
        const char* name;
        Bytes msg;
    } cases[] = {
        {"header only", Bytes(good.begin(), good.begin() + 12)},
        {"empty", {}},
        {"a JPEG", with(0, 0xFF)},
        {"codec 0", with(1, 0)},
        {"codec 3", with(1, 3)},
        {"an unknown flag", with(2, 0x02)},
        {"byte 3 set", with(3, 1)},
        {"width 0", video::frame({video::Codec::vp8, false, 7, 0, 480}, Bytes{1})},
        {"height above 8192", with(10, 0x20)},
    };
    EXPECT_TRUE(video::parse(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(video::parse(c.msg));
    }
    EXPECT_TRUE(video::is_video(good));
    EXPECT_FALSE(video::is_video(with(0, '{')));
}

}  // namespace tovrel::test
