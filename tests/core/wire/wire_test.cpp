// Wire facts with edge cases: input event kinds and the file chunk frame.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/wire/file_chunk.hpp"
#include "core/wire/input_events.hpp"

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
}  // namespace tovrel::test
