// Where new connections go, by how busy each network loop has been.
#include "server/state/loop_loads.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel {
namespace {

TEST(LoopLoadsTest, NewConnectionsFillTheFirstLoopWithRoomElseGoInTurn) {
    struct Case {
        std::vector<double> shares;
        std::vector<std::size_t> placed;  // four connections in a row
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},                // nothing measured yet: all on the first
        {{0.69, 0.1}, {0, 0, 0, 0}},       // still room on the first
        {{0.7, 0.1, 0.0}, {1, 1, 1, 1}},   // the first is busy
        {{0.95, 0.8, 0.3}, {2, 2, 2, 2}},  // only the last has room
        {{0.8, 0.8, 0.8}, {0, 1, 2, 0}},   // none has room: each in turn
    };
    for (const auto& c : cases) {
        LoopLoads loads(3);
        loads.update(c.shares);
        std::vector<std::size_t> placed;
        for (int i = 0; i < 4; ++i) placed.push_back(loads.place());
        EXPECT_EQ(placed, c.placed) << "first share " << (c.shares.empty() ? 0 : c.shares[0]);
    }
}

}  // namespace
}  // namespace tovrel
