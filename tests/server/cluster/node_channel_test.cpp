// A cluster node's queue for other nodes while Redis hangs: devices' messages are refused
// past its bound (never dropped unsaid: the session then ends), the rules' deliveries past
// twice that, and what is being published counts too.
#include "server/cluster/node_channel.hpp"
#include "server/cluster/redis_url.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// A loopback port whose connections wait in the backlog and never hear a word: a hung Redis.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST(NodePublisher, WhatWaitsForAHungRedisStaysWithinItsBounds) {
    SilentListener redis;
    constexpr std::size_t bound = 1 << 20;
    cluster::NodePublisher publisher(cluster::parse_redis_url(redis.url()), 5000ms, bound, [](std::string_view) {});
    const std::string piece(64 * 1024, 'x');

    // Up to 4 MiB of each kind; the first refusal ends each loop.
    const auto fill = [&](cluster::Room room, std::size_t limit) {
        std::size_t taken = 0;
        for (int i = 0; i < 64; ++i) {
            if (!publisher.publish("other", piece, room)) return taken;
            taken += piece.size();
            EXPECT_LE(publisher.queued_bytes(), limit);
        }
        ADD_FAILURE() << "4 MiB taken with a bound of " << limit;
        return taken;
    };
    // The batch stuck on its way to Redis is memory held like the queue.
    const std::size_t devices_taken = fill(cluster::Room::device, bound);
    EXPECT_GT(devices_taken, 0u);
    EXPECT_LE(devices_taken, bound);
    EXPECT_FALSE(publisher.publish("other", "x", cluster::Room::device)) << "a device's message past the bound";

    // A session's end still finds room behind them.
    const std::size_t rules_taken = fill(cluster::Room::rules, publisher.hard_limit());
    EXPECT_GT(rules_taken, 0u) << "the rules' deliveries refused at the devices' bound already";
    EXPECT_LE(devices_taken + rules_taken, publisher.hard_limit());
    EXPECT_EQ(publisher.hard_limit(), 2 * bound);
}

// What publishing failed to deliver is not sent again (a timed-out batch may still arrive),
// but the nodes it was for are named, so that their sessions can end.
TEST(NodePublisher, NamesTheNodesOfABatchItCouldNotPublish) {
    SilentListener redis;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> lost;
    cluster::NodePublisher publisher(
        cluster::parse_redis_url(redis.url()), 200ms, 1 << 20, [](std::string_view) {}, nullptr,
        [&](const std::string& node) {
            std::lock_guard lock(mutex);
            lost.insert(node);
            changed.notify_all();
        });
    for (const char* node : {"n1", "n2", "n1"}) ASSERT_TRUE(publisher.publish(node, "envelope", cluster::Room::rules));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return lost.count("n1") && lost.count("n2"); }))
        << "the lost nodes were not named within 5 s";
}

}  // namespace
}  // namespace tovrel
