// The rows two pictures differ in, on small pictures in memory.
#include "core/platform/common/row_compare.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tovrel {
namespace {

struct Picture {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    Picture(int w, int h, int pad = 0) : width(w), height(h), stride(w * 4 + pad), bytes(stride * h, 0x10) {}
    void touch(int x, int y) { bytes[y * stride + x * 4 + 1] ^= 0xff; }
    BgrxFrame frame() const { return {width, height, stride, bytes.data()}; }
};

TEST(DifferingRows, OnlyTheRowsThatDifferAreReported) {
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> touched;  // x, y
        std::vector<RowSpan> want;
    } cases[] = {
        {"none", {}, {}},
        {"first row", {{0, 0}}, {{0, 1}}},
        {"last pixel of the last row", {{7, 5}}, {{5, 6}}},
        {"two runs", {{3, 1}, {3, 2}, {0, 4}}, {{1, 3}, {4, 5}}},
        {"every row", {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}, {{0, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture before(8, 6, 12);
        Picture after = before;
        // Padding past the row's pixels is no change.
        after.bytes[after.width * 4 + 3] ^= 0xff;
        for (auto [x, y] : c.touched) after.touch(x, y);
        const ChangedRows got = differing_rows(before.frame(), after.frame());
        EXPECT_FALSE(got.all());
        EXPECT_EQ(got.spans(), c.want);
    }
}

TEST(DifferingRows, AnotherSizeOrNoPictureBeforeIsEverything) {
    const Picture small(4, 4), wide(5, 4), tall(4, 5);
    EXPECT_TRUE(differing_rows(small.frame(), wide.frame()).all());
    EXPECT_TRUE(differing_rows(small.frame(), tall.frame()).all());
    EXPECT_TRUE(differing_rows(BgrxFrame{}, small.frame()).all());
}

}  // namespace
}  // namespace tovrel
