#pragma once
// The inside of RelayLink, shared by its two source files: relay_link.cpp (the loop's
// life: run, shutdown, reconnect waits; its traffic: submitted sends written, incoming
// messages read) and connect_cycle.cpp (one cycle's way online: ticket, open, hello,
// ready, key, online).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "core/net/relay_connection.hpp"
#include "core/net/relay_link.hpp"
#include "core/net/send_queue.hpp"

namespace tovrel {

class RelayLink::Impl : public std::enable_shared_from_this<RelayLink::Impl> {
public:
    Impl(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings);

    std::atomic<bool> running{true};

    void run();
    void shutdown();
    bool has_loop() const;

    std::string device_id() const;
    std::string my_pub() const;
    SessionKey derive(std::string_view peer_pub) const;
    void renew_key();

    void submit(OutgoingMessage m, SendDone done);

private:
    // ---- network thread only from here on ----

    // relay_link.cpp
    void enqueue(OutgoingMessage m);
    void drain_inbox();
    boost::asio::any_io_executor executor() const;
    boost::asio::awaitable<void> main_loop();
    boost::asio::awaitable<void> write(const OutgoingMessage& m);
    boost::asio::awaitable<void> read_until_closed(std::shared_ptr<RelayConnection> c);
    boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
    void end_connection();
    void cut();

    // connect_cycle.cpp
    boost::asio::awaitable<void> cycle();
    void check_stopping() const;
    void make_current(const std::shared_ptr<RelayConnection>& c);
    boost::asio::awaitable<void> write_first(std::string text);
    boost::asio::awaitable<Json> read_ready(std::shared_ptr<RelayConnection> c);
    void take_identity(const Json& ready);
    boost::asio::awaitable<void> await_page();

    std::shared_ptr<ServiceClient> service_;
    const Creds creds_;
    const RelayHooks hooks_;
    const RelayTimings t_;

    mutable std::mutex mu_;  // guards the fields up to priv_
    boost::asio::io_context* io_ = nullptr;
    std::string device_id_;
    std::string my_pub_;
    PrivateKey priv_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> current_gen_{0};
    std::deque<OutgoingMessage> inbox_;  // submitted, not yet in the send queue
    bool drain_posted_ = false;

    // network thread only
    std::shared_ptr<RelayConnection> live_;     // the cycle's connection, from before its handshake
    std::shared_ptr<RelayConnection> current_;  // the connection sends go to, once open
    std::uint64_t gen_counter_ = 0;
    std::optional<SendQueue> queue_;  // while run() has a loop
    boost::asio::steady_timer* pause_timer_ = nullptr;
};

}  // namespace tovrel
