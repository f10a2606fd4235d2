#pragma once
// The relay hub of one node of several: pairing state in Redis, changed only by the rule
// script; devices connected here are served from here, the others through their node's
// channel. Binary messages never wait on Redis: each local device's route (its session
// peer and that peer's node) is cached from the script's route updates.
#include "server/base/log.hpp"
#include "server/base/metrics.hpp"
#include "server/cluster/node_channel.hpp"
#include "server/cluster/relay_script.hpp"
#include "server/hub/hub.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <thread>
#include <unordered_map>

namespace tovrel::cluster {

struct ClusterOptions {
    std::string node_id;
    std::chrono::milliseconds lease{5000};               // a node silent this long is taken for dead
    std::chrono::milliseconds sweep_interval{1000};      // lease refresh, request expiry, reaping
    std::size_t publish_queue_bytes = 64 * 1024 * 1024;  // for devices' messages; the rules' take twice that
    bool own_sweeper = true;                             // a thread calls sweep(); tests call it themselves
};

class ClusterHub final : public Hub {
public:
    ClusterHub(std::shared_ptr<RedisPool> pool, ClusterOptions options, const Clock& clock, RelayRules rules,
               LogSink log, std::shared_ptr<Metrics> metrics = nullptr);
    ~ClusterHub() override;

    void admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id,
               const std::string& address) override;
    ControlText read_text(RelayMessagePtr message) const override;
    using Hub::on_text;
    void on_text(const RelayPeer& peer, const ControlText& text) override;
    void on_binary(const RelayPeer& peer, const RelayMessagePtr& message) override;
    void leave(const RelayPeer& peer) override;
    std::function<void()> forget(const RelayPeer& peer) override;
    void sweep() override;
    void disconnect_all(std::string_view reason) override;

    std::size_t online() const override;
    std::size_t sessions() const override;
    const std::string& node_id() const { return options_.node_id; }
    const NodePublisher& publisher() const { return publisher_; }
    bool waits_on_store(const ControlText& text) const override;

private:
    struct Route {
        unsigned long long version = 0;
        std::string state;  // "", asking, asked, paired
        std::string peer, node, conn;
        bool shares = false;
    };
    struct Local {
        std::shared_ptr<RelayPeer> peer;
        std::string conn;
        std::string address;
        std::string key;  // the latest key message, to register again after Redis lost it
        Route route;
        // Its session or request was ended here after messages to or from another node
        // may have been lost; Redis is still to hear of it.
        bool cut_short = false;
        // Told so: until it begins something new, it hears no more of what ended.
        bool told_end = false;
    };
    struct Caller {
        std::string id, conn;
    };

    std::optional<Caller> caller(const RelayPeer& peer) const;
    // The steps of on_text for the messages that need more than a rule's name.
    void on_key(const Caller& from, const ControlText& text);
    void on_connect(const Caller& from, const ControlText& text);
    void on_chat(const Caller& from, const ControlText& text);
    // Runs a rule and carries out what it returns, in Redis's order for this node. A rule
    // for `caller`'s own message first ends what was cut short for it.
    void rule(const std::vector<std::string_view>& args, const Caller* caller = nullptr);
    // Under order_: the end rule for `c` when its session or request was cut short.
    void end_cut_short(const Caller& c);
    // Messages for `node` (any other node when empty) may have been lost.
    void cut_short(std::string_view node);
    // The end rule for every device whose session or request was cut short; throws when
    // Redis does not answer (the rest waits for the next sweep).
    void end_all_cut_short();
    void carry_out(const Reply& reply);
    void on_envelope(std::string_view envelope);
    void apply_local(char kind, std::string_view device, std::string_view conn, std::string_view payload);
    void refuse(const RelayPeer& peer, const std::string& id, const std::exception& why);
    // A device's message to its session peer, here or through the peer node's channel.
    // To the session peer; with `request`, to the other end of the request instead.
    void forward(const Caller& from, const RelayMessagePtr& message, bool request = false);
    void no_room(const Caller& from, const std::string& node);
    void recover();
    std::string now_ms() const;

    std::shared_ptr<RedisPool> pool_;
    const ClusterOptions options_;
    const Clock& clock_;
    const RelayRules rules_;
    LogSink log_;
    std::shared_ptr<Metrics> metrics_;
    RelayScript script_;
    const std::string boot_;  // connection IDs of this run of the node
    std::atomic<unsigned long long> next_conn_{0};
    // Wall time at start: every node's rules then read (nearly) the same clock.
    const std::chrono::milliseconds wall_at_start_;
    const Clock::time_point clock_at_start_;

    std::timed_mutex order_;  // one rule at a time, carried out in the order Redis ran them
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Local> devices_;
    std::unordered_map<const RelayPeer*, std::string> ids_;

    NodePublisher publisher_;
    std::unique_ptr<NodeSubscriber> subscriber_;
    std::mutex sweeper_mutex_;
    std::condition_variable sweeper_wake_;
    bool stopping_ = false;
    bool ends_due_ = false;       // sessions ended here that Redis is still to hear of
    bool sweep_failing_ = false;  // the sweeper's: an outage is logged once
    std::thread sweeper_;
};

}  // namespace tovrel::cluster
