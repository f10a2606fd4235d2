// A cluster node's queue for other nodes while Redis hangs: frames are dropped past its
// bound, other messages refused past twice that, and what is being published counts too.
#include "cluster/node_channel.hpp"
#include "cluster/redis_url.hpp"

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

    std::size_t frames_taken = 0;
    for (int i = 0; i < 64; ++i) {  // 4 MiB of frames
        const auto dropped = publisher.dropped_frames();
        ASSERT_TRUE(publisher.publish("other", piece, true)) << "a dropped frame is no failure";
        if (publisher.dropped_frames() == dropped) frames_taken += piece.size();
        ASSERT_LE(publisher.queued_bytes(), bound);
    }
    // The batch stuck on its way to Redis is memory held like the queue.
    EXPECT_LE(frames_taken, bound);
    EXPECT_GT(publisher.dropped_frames(), 0u);

    std::size_t others_taken = 0;
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) {
        refused = !publisher.publish("other", piece, false);
        if (!refused) others_taken += piece.size();
        ASSERT_LE(publisher.queued_bytes(), publisher.hard_limit());
    }
    EXPECT_TRUE(refused) << "4 MiB of control messages taken with a 2 MiB hard bound";
    EXPECT_GT(others_taken, 0u) << "control messages refused at the frames' bound already";
    EXPECT_LE(frames_taken + others_taken, publisher.hard_limit());
    EXPECT_EQ(publisher.hard_limit(), 2 * bound);
}

// What publishing failed to deliver is not sent again (a timed-out batch may still arrive),
// but the nodes it was for are named, so that their sessions can end.
TEST(NodePublisher, NamesTheNodesOfABatchItCouldNotPublish) {
    SilentListener redis;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> lost;
    cluster::NodePublisher publisher(cluster::parse_redis_url(redis.url()), 200ms, 1 << 20, [](std::string_view) {},
                                     nullptr, [&](const std::string& node) {
                                         std::lock_guard lock(mutex);
                                         lost.insert(node);
                                         changed.notify_all();
                                     });
    for (const char* node : {"n1", "n2", "n1"}) ASSERT_TRUE(publisher.publish(node, "envelope", false));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return lost.count("n1") && lost.count("n2"); }))
        << "the lost nodes were not named within 5 s";
}

}  // namespace
}  // namespace tovrel
