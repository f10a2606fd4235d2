#pragma once
// Messages between nodes: Redis pub/sub, a channel per node. Each node publishes through
// ONE connection in the order it queued, so what goes from one device to another keeps
// its order; and it reads its own channel on one connection.
#include "server/base/log.hpp"
#include "server/cluster/redis_client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tovrel::cluster {

std::string node_channel(const std::string& node);

// What a queued message may take of the publisher's bound: a device's message up to it,
// the rules' deliveries up to twice that, so that the end of a session whose message found
// no room still gets through.
enum class Room { device, rules };

class NodePublisher {
public:
    // Called on the publisher's thread with a node whose messages may be lost (they were on
    // their way when publishing failed), once for each such node of the failed batch.
    using LostFor = std::function<void(const std::string& node)>;

    // Failed publishing is counted in `metrics`, when given.
    NodePublisher(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::size_t max_bytes, LogSink log,
                  std::shared_ptr<Metrics> metrics = nullptr, LostFor lost = nullptr);
    ~NodePublisher();

    // Queues a message for `node`'s channel, or refuses it (false) when it would take the
    // queue past what `room` allows: nothing queued is dropped, so the session it belongs
    // to must end.
    bool publish(const std::string& node, std::string envelope, Room room);
    // What waits now, and the most that can: twice the bound for devices' messages.
    std::size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
    std::size_t hard_limit() const { return 2 * max_bytes_; }

private:
    void run();

    const RedisEndpoint endpoint_;
    const std::chrono::milliseconds timeout_;
    const std::size_t max_bytes_;
    LogSink log_;
    const std::shared_ptr<Metrics> metrics_;
    const LostFor lost_;
    std::mutex mutex_;
    std::condition_variable wake_;
    struct Item {
        std::string node, channel, envelope;
    };
    std::deque<Item> queue_;
    std::atomic<std::size_t> queued_bytes_{0};  // the queue and the batch being published
    bool stop_ = false;
    std::thread thread_;
};

class NodeSubscriber {
public:
    // `on_message` runs on the subscriber's thread, one message after the other. `after_gap`
    // runs there too, once subscribed again after the subscription was lost: what was
    // published in between never came.
    NodeSubscriber(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::string channel,
                   std::function<void(std::string_view)> on_message, LogSink log,
                   std::function<void()> after_gap = nullptr);
    ~NodeSubscriber();

private:
    void run();

    const RedisEndpoint endpoint_;
    const std::chrono::milliseconds timeout_;
    const std::string channel_;
    std::function<void(std::string_view)> on_message_;
    LogSink log_;
    std::function<void()> after_gap_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    RedisConnection* current_ = nullptr;  // under mutex_, to wake its read
    std::thread thread_;
};

}  // namespace tovrel::cluster
