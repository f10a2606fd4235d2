#include "server/relay/relay_session.hpp"

#include "server/relay/hub_handoff.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

namespace tovrel {
namespace {

// Ciphertext an admitted connection reads ahead: a 100 kB screen frame's records in one receive.
constexpr std::size_t receive_ahead_bytes = 160 * 1024;

// The event loop behind an executor, to tell whether two are the same.
const void* loop_of(const net::any_io_executor& executor) { return &net::query(executor, net::execution::context); }

}  // namespace

RelaySession::RelaySession(std::shared_ptr<SharedState> state, TlsStream stream, PeerAddress peer,
                           std::unique_ptr<ConnectionSlot> slot)
    : state_(std::move(state)),
      ws_(std::move(stream)),
      home_(ws_.get_executor()),
      loop_(loop_of(home_)),
      peer_(std::move(peer)),
      slot_(std::move(slot)),
      timer_(home_),
      admission_(*this),
      reader_(*this),
      writer_(*this),
      idle_(*this, timer_),
      closer_(*this, home_) {}

RelaySession::~RelaySession() { state_->connections.remove(this); }

template <class Work>
void RelaySession::at_home(Work work) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    net::post(home_, [self = shared_from_this(), work = std::move(work)]() mutable {
        self->pending_.fetch_sub(1, std::memory_order_relaxed);
        work(*self);
    });
}

net::awaitable<void> RelaySession::run(std::shared_ptr<RelaySession> self, http::request<http::string_body> request,
                                       std::chrono::steady_clock::time_point admission_deadline) {
    co_await self->serve(std::move(request), admission_deadline, RelayServing(self));
}

void RelaySession::deliver(RelayMessagePtr message) { hand_over(std::move(message)); }

void RelaySession::disconnect(std::string_view reason) {
    at_home(
        [why = std::string(reason)](RelaySession& s) { s.closer_.close(websocket::close_code::policy_error, why); });
}

void RelaySession::shut_down() {
    at_home([](RelaySession& s) { s.closer_.close(websocket::close_code::going_away, "server shutting down"); });
}

void RelaySession::over_budget() {
    at_home([](RelaySession& s) {
        if (s.closer_.closing()) return;
        s.state_->metrics->hit(LimitHit::memory_budget);
        s.closer_.abort("memory budget: furthest behind (" + std::to_string(s.held() >> 10) + " KiB held)");
    });
}

net::awaitable<void> RelaySession::serve(http::request<http::string_body> request,
                                         std::chrono::steady_clock::time_point admission_deadline,
                                         RelayServing serving) {
    state_->budget.open(*this);
    std::optional<std::string> device = co_await admission_.admit(std::move(request), admission_deadline);
    if (!device) co_return;
    settle();
    device_id_ = std::move(*device);
    // A fresh coroutine for the rest of the connection's life: what admission needed
    // (this frame, the request, the first message's buffer) is freed now.
    net::co_spawn(home_, reader_.run(std::move(serving)), LogFailure{state_->log, "relay connection"});
}

void RelaySession::settle() {
    // From here on idleness is watched by the idle watch instead of by the WebSocket layer,
    // which re-arms its timer for every read; the close handshake keeps its time limit.
    websocket::stream_base::timeout timeouts{};
    ws_.get_option(timeouts);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    idle_.start();
    // Unsent bytes stay few in the kernel, so a backlog waits in our queue, where the
    // queue bound and the memory budget see it, instead of in a socket buffer of megabytes.
    const int unsent_max = static_cast<int>(state_->config.max_unsent_bytes);
    setsockopt(ws_.next_layer().next_layer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max,
               sizeof unsent_max);
    ws_.next_layer().receive_in_bulk(receive_ahead_bytes);
    // Whenever the WebSocket layer reads a message from the stream, all of a frame's
    // payload it has not yet read is still to come from the peer (it reads a frame's
    // payload only with its own buffer empty): the stream then waits for all of it at
    // once. Not while closing: the close handshake reads past frames in a state the
    // hint does not describe.
    ws_.next_layer().owed_by_peer([this]() -> std::size_t {
        if (closer_.closing()) return 0;
        const std::size_t rest = ws_.read_size_hint(1);
        return rest > 1 ? rest : 0;
    });
    // Records OpenSSL sends of its own (answers to the device's key updates) wait with the
    // rest of what the device is owed: counted, and too many make it too far behind.
    ws_.next_layer().on_owed([this] {
        account();
        const std::size_t owed = writer_.bytes() + ws_.next_layer().unsent_bytes();
        if (closer_.closing() || owed <= state_->config.max_queue_bytes) return;
        state_->metrics->hit(LimitHit::queue_size);
        closer_.abort("too far behind (" + std::to_string(owed >> 10) + " KiB owed)");
    });
}

void RelaySession::end() {
    // A cluster's leave waits on Redis: on a worker, and never refused (each
    // connection leaves once, so the connection caps bound these). The job does not
    // hold this connection: its socket goes now, however long the workers are busy.
    if (StoreWorkers* w = state_->relay_workers()) {
        if (auto rest = state_->hub.forget(*this)) w->post([rest = std::move(rest)] { rest(); });
    } else {
        state_->hub.leave(*this);
    }
    budget_closed_ = true;
    state_->budget.close(*this);
    timer_.cancel();
    closer_.cancel();
}

// At once after the hub call when its reader runs on this connection's loop and nothing
// handed over earlier is still pending, else through the loop.
void RelaySession::hand_over(RelayMessagePtr message) {
    if (hub_handoff::during_call_beside(this, loop_) && pending_.load(std::memory_order_relaxed) == 0) {
        hub_handoff::hold(shared_from_this(), std::move(message));
        return;
    }
    at_home([m = std::move(message)](RelaySession& s) mutable { s.writer_.enqueue(std::move(m)); });
}

void start_relay_session(const std::shared_ptr<SharedState>& state, TlsStream stream,
                         http::request<http::string_body> request, PeerAddress peer,
                         std::chrono::steady_clock::time_point admission_deadline,
                         std::unique_ptr<ConnectionSlot> slot) {
    auto session = std::make_shared<RelaySession>(state, std::move(stream), std::move(peer), std::move(slot));
    if (!state->connections.add(session)) return;  // stopping: dropping it closes the socket
    auto executor = session->executor();
    net::co_spawn(executor, RelaySession::run(std::move(session), std::move(request), admission_deadline),
                  LogFailure{state->log, "relay connection"});
}

}  // namespace tovrel
