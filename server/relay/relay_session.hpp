#pragma once
// One relay (WebSocket) connection: admission by ticket, then a read loop that hands every
// message to the hub and a write queue for what the hub delivers. A connection stays on the
// event loop the listener gave it; what the hub delivers from another loop is posted to it.
#include "server/base/peer_address.hpp"
#include "server/limits/connection_caps.hpp"
#include "server/relay/admission.hpp"
#include "server/relay/closer.hpp"
#include "server/relay/idle_watch.hpp"
#include "server/relay/reader.hpp"
#include "server/relay/relay_stream.hpp"
#include "server/relay/writer.hpp"
#include "server/state/shared_state.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovrel {

// Takes over an HTTPS connection whose request asks for the upgrade on the relay path;
// hello must arrive by `admission_deadline`. A stopping server drops it at once. `slot`
// (its place under the connection caps) is held until the connection ends.
void start_relay_session(const std::shared_ptr<SharedState>& state, TlsStream stream,
                         http::request<http::string_body> request, PeerAddress peer,
                         std::chrono::steady_clock::time_point admission_deadline,
                         std::unique_ptr<ConnectionSlot> slot);

// The connection: its stream, its place in the hub, the connection set and the memory
// budget, and a part for each job (admission, the reader, the writer, the idle watch,
// closing), which reach each other through it.
class RelaySession : public RelayPeer,
                     public Connection,
                     public BudgetAccount,
                     public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(std::shared_ptr<SharedState> state, TlsStream stream, PeerAddress peer,
                 std::unique_ptr<ConnectionSlot> slot);
    // A stopping server waits for this: the connection's socket is closed only now, after
    // a close handshake (and the TLS close behind it) that may outlast the read loop.
    ~RelaySession() override;

    static net::awaitable<void> run(std::shared_ptr<RelaySession> self, http::request<http::string_body> request,
                                    std::chrono::steady_clock::time_point admission_deadline);

    void deliver(RelayMessagePtr message) override;
    // The hub closes a connection only when a newer one of the same device
    // replaced it. Not 1000/1001: a client that takes those for a quiet end
    // reconnects at once, and two running copies of one device would then
    // replace each other in a tight loop instead of after the client's pause.
    void disconnect(std::string_view reason) override;
    void shut_down() override;
    // The device furthest behind when all queues together are over the budget.
    void over_budget() override;

    net::any_io_executor executor() const { return home_; }

    // For its parts.
    RelayStream& ws() { return ws_; }
    SharedState& state() { return *state_; }
    const PeerAddress& peer() const { return peer_; }
    const std::string& device_id() const { return device_id_; }
    const void* loop() const { return loop_; }
    net::steady_timer& timer() { return timer_; }
    Writer& writer() { return writer_; }
    Closer& closer() { return closer_; }
    // What this connection holds, for the memory budget: the ciphertext of a write in
    // progress as well as the messages it comes from, and the read buffer's room.
    void account() {
        if (!budget_closed_)
            state_->budget.set(*this, writer_.bytes() + reader_.room() + ws_.next_layer().unsent_bytes());
    }

private:
    friend class RelayServing;

    net::awaitable<void> serve(http::request<http::string_body> request,
                               std::chrono::steady_clock::time_point admission_deadline, RelayServing serving);
    // What an admitted connection reads, sends and watches with.
    void settle();
    void end();
    // A message from the hub, queued after everything handed to this connection before.
    void hand_over(RelayMessagePtr message);
    // Runs `work` on the connection's event loop, after everything handed to it before.
    template <class Work>
    void at_home(Work work);

    std::shared_ptr<SharedState> state_;
    RelayStream ws_;
    // The event loop the connection is served on, for its whole life.
    const net::any_io_executor home_;
    const void* const loop_;               // home_'s event loop, to compare
    std::atomic<std::size_t> pending_{0};  // work posted to home_ that has not run yet
    PeerAddress peer_;
    std::unique_ptr<ConnectionSlot> slot_;
    net::steady_timer timer_;  // the admission deadline, then the idle watch
    std::string device_id_;
    bool budget_closed_ = false;  // the budget no longer counts this connection
    Admission admission_;
    Reader reader_;
    Writer writer_;
    IdleWatch idle_;
    Closer closer_;
};

// A relay connection's place in the hub and the budget, given up when the coroutine that
// holds it ends: admission, then the read loop. (It leaves the connection set when it is
// freed: see its destructor.)
class RelayServing {
public:
    explicit RelayServing(std::shared_ptr<RelaySession> s) : s_(std::move(s)) {}
    RelayServing(RelayServing&&) noexcept = default;
    RelayServing& operator=(RelayServing&&) = delete;
    ~RelayServing() {
        // Ending gives the connection's slots back; a failure there must not leave a destructor.
        try {
            if (s_) s_->end();
        } catch (...) {
        }
    }

private:
    std::shared_ptr<RelaySession> s_;
};

}  // namespace tovrel
