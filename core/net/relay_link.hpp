#pragma once
// The relay connection loop shared by the engine and the desktop client: ticket, WSS,
// hello/ready admission, key announcement, read loop, reconnects, and ordered sends.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/crypto/seal.hpp"
#include "core/net/creds.hpp"
#include "core/net/service_client.hpp"

namespace tovrel {

// Waits of the loop; tests shorten them.
struct RelayTimings {
    std::chrono::milliseconds retry_wait{5000};   // after a failed cycle
    std::chrono::milliseconds ready_wait{10000};  // for the first message after hello
    // A ping goes out after this long without incoming data; the connection is given up
    // when nothing arrives for as long again.
    std::chrono::milliseconds keep_alive{20000};
    std::chrono::milliseconds open_timeout{30000};  // TCP connect + TLS + upgrade
};

// What differs between the owners of the loop. Every hook is optional. All but
// await_page run on the network thread, one at a time.
struct RelayHooks {
    std::function<void()> before_ticket;
    std::function<void()> before_open;
    // Runs on a helper thread after the key message; the loop waits for it to return
    // while the network thread goes on with other work. Exceptions are ignored.
    std::function<void()> await_page;
    // After the key message (and await_page). Gets the ready message.
    std::function<void(const Json& ready)> online;
    // A cycle failed while running, before the wait; gets the whole error text.
    std::function<void(const std::string& error)> failed;
    // One control message (any JSON value) / one binary message. Throwing = cycle failure.
    std::function<void(const Json& msg)> control;
    std::function<void(Bytes msg)> media;
};

// Completion of a submitted send: null on success, the failure otherwise.
using SendDone = std::function<void(std::exception_ptr)>;

class RelayLink {
public:
    RelayLink(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings = {});
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    // Creates the event loop on the calling thread and runs cycles until `running` is
    // false; blocks. Raises what escapes the loop (an error before the first cycle or
    // inside the reconnect path). May be called again after it returned.
    void run();

    // The loop keeps cycling while this is true (initially true). Clearing it lets the
    // current cycle end on its own (the open connection is still read until it closes).
    bool running() const;
    void set_running(bool on);
    // Clears `running` and ends the loop now: closes the connection, cuts short any
    // wait. run() returns soon after. Safe from any thread, before or after run().
    void shutdown();

    // True while run() has an event loop that accepts sends.
    bool has_loop() const;

    std::string device_id() const;
    std::string my_pub() const;
    // Session key from this cycle's private key and the peer's key; throws when there is
    // no key pair yet or the peer key is unusable.
    SessionKey derive(std::string_view peer_pub_b64) const;
    // A fresh key pair, announced with a key message on the current connection, so that
    // no two sessions share a key. Nothing while no key pair exists yet (each cycle makes
    // its own) or no event loop runs.
    void renew_key();

    // Submit a control message; carried out on the connection current at that time.
    // Throws when no event loop exists; a failure later reaches only `done`.
    void send_text(const Json& msg, SendDone done = {});
    // Submit a binary message bound to the connection current now; one that is replaced
    // before the send is carried out makes it fail. Throws when no event loop exists.
    void send_binary(Bytes data, SendDone done = {});
    // Same, with a future for waiters (back-pressure, bounded waits).
    std::future<void> send_binary_future(Bytes data);

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovrel
