/*
 * Carries envelopes between nodes on two kinds of background thread. The publisher's callers only
 * append to a bounded queue; its thread takes batches from it and sends each as one pipeline,
 * reporting the nodes concerned when that fails. The subscriber's thread connects, subscribes and
 * hands over messages until the connection fails, then pauses and starts again. Both destructors
 * set a stop flag under the mutex, wake the thread and join it.
 */
#include "server/cluster/node_channel.hpp"

#include <set>
#include <utility>

namespace tovrel::cluster {
namespace {

// A short pause before connecting again, so a Redis that is down is not hammered.
constexpr auto reconnect_pause = std::chrono::milliseconds(200);
constexpr std::size_t batch_max = 256;

}  // namespace

std::string node_channel(const std::string& node) { return "tv:ch:" + node; }

NodePublisher::NodePublisher(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::size_t max_bytes,
                             LogSink log, std::shared_ptr<Metrics> metrics, LostFor lost)
    : endpoint_(std::move(endpoint)),
      timeout_(timeout),
      max_bytes_(max_bytes),
      log_(std::move(log)),
      metrics_(std::move(metrics)),
      lost_(std::move(lost)) {
    // Started in the body, when every other member is initialised, since run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

NodePublisher::~NodePublisher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool NodePublisher::publish(const std::string& node, std::string envelope, Room room) {
    {
        std::lock_guard lock(mutex_);
        // The batch being published counts too: all of it is held until Redis took it.
        const std::size_t after = queued_bytes_.load(std::memory_order_relaxed) + envelope.size();
        // With a bound of 100 and 90 bytes held, an envelope of 20 would make 110: refused for a
        // device, accepted for the rules, whose limit is 200.
        if (after > (room == Room::device ? max_bytes_ : 2 * max_bytes_)) return false;
        queued_bytes_.fetch_add(envelope.size(), std::memory_order_relaxed);
        queue_.push_back({node, node_channel(node), std::move(envelope)});
    }
    wake_.notify_one();
    return true;
}

void NodePublisher::run() {
    std::unique_ptr<RedisConnection> c;
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Stopping goes before a queue that still holds messages: they are not sent.
            if (stop_) return;
            // Only the move into the batch happens under the lock, so publish() never waits for
            // Redis.
            while (!queue_.empty() && batch.size() < batch_max) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        std::vector<std::vector<std::string_view>> commands;
        // These are views into the batch, which must stay unchanged until the pipeline is done,
        // the second try included.
        for (const auto& item : batch) commands.push_back({"PUBLISH", item.channel, item.envelope});
        try {
            try {
                if (!c || c->broken()) c = std::make_unique<RedisConnection>(endpoint_, timeout_);
                c->pipeline(commands);
            } catch (const RedisError&) {
                // A connection that outlived a restart of Redis fails before anything is
                // published: once more on a new one.
                if (c && c->timed_out()) throw;
                c = std::make_unique<RedisConnection>(endpoint_, timeout_);
                c->pipeline(commands);
            }
        } catch (const RedisError& e) {
            if (metrics_) metrics_->redis_failed(dynamic_cast<const RedisTimeout*>(&e) != nullptr);
            // What was in flight may be lost: the sessions it belonged to end (not sent
            // again: a timed-out batch may yet arrive, and twice would be worse).
            log_(std::string("cluster: publishing failed: ") + e.what());
            // Dropped so that the next batch opens a new connection.
            c.reset();
            if (lost_) {
                std::set<std::string_view> nodes;
                // A set, so a node with many messages in the batch is reported once. The mutex is
                // not held during the callbacks, which may therefore call publish().
                for (const auto& item : batch) nodes.insert(item.node);
                for (auto node : nodes) lost_(std::string(node));
            }
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, reconnect_pause, [&] { return stop_; });
        }
        // Sent or lost, the batch gives its bytes back only here; the sum must equal what
        // publish() added for these items.
        std::size_t sent = 0;
        for (const auto& item : batch) sent += item.envelope.size();
        queued_bytes_.fetch_sub(sent, std::memory_order_relaxed);
        batch.clear();
    }
}

NodeSubscriber::NodeSubscriber(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::string channel,
                               std::function<void(std::string_view)> on_message, LogSink log,
                               std::function<void()> after_gap)
    : endpoint_(std::move(endpoint)),
      timeout_(timeout),
      channel_(std::move(channel)),
      on_message_(std::move(on_message)),
      log_(std::move(log)),
      after_gap_(std::move(after_gap)) {
    thread_ = std::thread([this] { run(); });
}

NodeSubscriber::~NodeSubscriber() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Wakes a read that has no time bound, without which the join could wait forever. The
        // mutex keeps the connection from being destroyed during the call.
        if (current_) current_->shut_down();
    }
    wake_.notify_all();
    thread_.join();
}

void NodeSubscriber::run() {
    bool reported = false;
    bool subscribed_before = false;
    for (;;) {
        try {
            RedisConnection c(endpoint_, timeout_);
            {
                std::lock_guard lock(mutex_);
                // Checked under the same lock that sets current_: either the destructor finds the
                // connection to shut down, or this thread sees the stop flag.
                if (stop_) return;
                current_ = &c;
            }
            // Declared after the connection, so destroyed before it: current_ is cleared while the
            // connection still exists, also when an exception leaves the block.
            struct Forget {
                NodeSubscriber* s;
                ~Forget() {
                    std::lock_guard lock(s->mutex_);
                    s->current_ = nullptr;
                }
            } forget{this};  // NOLINT(clang-analyzer-deadcode.DeadStores): its destructor is the point
            if (c.command({"SUBSCRIBE", channel_}).error()) throw RedisError("SUBSCRIBE refused");
            if (reported) log_("cluster: subscribed again to this node's channel");
            reported = false;
            // exchange returns the old value: false on the first subscription, so no gap is
            // reported, and true on each later one. It runs once subscribed, so what is published
            // meanwhile is already on its way here.
            if (std::exchange(subscribed_before, true) && after_gap_) after_gap_();
            for (;;) {
                Reply r = c.read_without_timeout();
                // A published message is an array of "message", channel and payload. The view
                // passed on lasts only as long as this reply.
                if (r.size() == 3 && text_of(r.at(0)) == "message") on_message_(text_of(r.at(2)));
            }
        } catch (const RedisError& e) {
            std::unique_lock lock(mutex_);
            // The destructor's shut_down() also ends up here as a failed read, and must not be
            // logged as a lost subscription.
            if (stop_) return;
            if (!reported) log_(std::string("cluster: subscription lost: ") + e.what());
            reported = true;
            wake_.wait_for(lock, reconnect_pause, [&] { return stop_; });
            if (stop_) return;
        }
    }
}

}  // namespace tovrel::cluster
