// Where new connections and relieved pairs go, by how busy each network loop has been.
#include "loop_loads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tovrel {
namespace {

TEST(LoopLoadsTest, NewConnectionsFillTheFirstLoopWithRoomElseGoInTurn) {
    struct Case {
        std::vector<double> shares;
        std::vector<std::size_t> placed;  // four connections in a row
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},                      // nothing measured yet: all on the first
        {{0.69, 0.1}, {0, 0, 0, 0}},             // still room on the first
        {{0.7, 0.1, 0.0}, {1, 1, 1, 1}},         // the first is busy
        {{0.95, 0.8, 0.3}, {2, 2, 2, 2}},        // only the last has room
        {{0.8, 0.8, 0.8}, {0, 1, 2, 0}},         // none has room: each in turn
    };
    for (const auto& c : cases) {
        LoopLoads loads(3);
        loads.update(c.shares);
        std::vector<std::size_t> placed;
        for (int i = 0; i < 4; ++i) placed.push_back(loads.place());
        EXPECT_EQ(placed, c.placed) << "first share " << (c.shares.empty() ? 0 : c.shares[0]);
    }
}

TEST(LoopLoadsTest, AFullLoopIsRelievedOncePerUpdateTowardsTheLeastBusy) {
    struct Case {
        std::vector<double> shares;
        std::size_t loop;
        std::optional<std::size_t> to;
    };
    const Case cases[] = {
        {{0.95, 0.4, 0.2}, 0, 2},             // the least busy takes it
        {{0.9, 0.1, 0.1}, 0, std::nullopt},   // not over the mark
        {{0.99, 0.5, 0.6}, 0, std::nullopt},  // no loop has room to relieve it
        {{0.2, 0.99, 0.3}, 1, 0},
        {{0.95, 0.1, 0.1}, 7, std::nullopt},  // no such loop
    };
    for (const auto& c : cases) {
        LoopLoads loads(3);
        loads.update(c.shares);
        EXPECT_EQ(loads.relief_for(c.loop), c.to) << "loop " << c.loop << " at " << c.shares[c.loop < 3 ? c.loop : 0];
    }

    LoopLoads loads(2);
    loads.update({0.95, 0.1});
    EXPECT_EQ(loads.relief_for(0), 1u);
    EXPECT_EQ(loads.relief_for(0), std::nullopt) << "a second pair before the next update";
    loads.update({0.95, 0.1});
    EXPECT_EQ(loads.relief_for(0), 1u);
    EXPECT_EQ(LoopLoads(1).relief_for(0), std::nullopt);
}

}  // namespace
}  // namespace tovrel
