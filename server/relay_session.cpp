#include "relay_session.hpp"

#include "message_json.hpp"
#include "store_call.hpp"
#include "string_growth.hpp"
#include "unavailable.hpp"
#include "websocket_header.hpp"

#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <deque>
#include <vector>
#include <optional>
#include <string>
#include <tuple>

namespace tovrel {
namespace {

namespace websocket = beast::websocket;

// The ticket of a hello message; nothing for anything else.
std::optional<std::string> hello_ticket(const std::string& text) {
    const auto j = parse_message(text);
    if (!j.is_object()) return std::nullopt;
    auto type = j.find("type");
    auto ticket = j.find("ticket");
    if (type == j.end() || *type != "hello" || ticket == j.end() || !ticket->is_string()) return std::nullopt;
    return ticket->get<std::string>();
}

std::string error_message(std::string_view why) {
    nlohmann::ordered_json j;
    j["type"] = "error";
    j["error"] = why;
    return j.dump();
}

// How much of a message over read_whole_bytes is read at a time, so that the memory budget
// sees it grow instead of learning of it once all of it is in.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
// A message's first read; most text messages fit.
constexpr std::size_t first_piece_bytes = 256;
// The first read on a connection whose last message was bigger: room for all the WebSocket
// layer reads along with a frame's header, which it then hands over in one step (and the
// rest of the frame goes straight into the message) instead of two.
constexpr std::size_t busy_first_piece_bytes = 1536;  // Beast's WebSocket read buffer
// Up to this size, the rest of a frame gets its room at once and is read in one go (one
// allocation, no copies as it grows, one turn of the event loop).
constexpr std::size_t read_whole_bytes = 1024 * 1024;

// Ciphertext an admitted connection reads ahead: a 100 kB screen frame's records in one receive.
constexpr std::size_t receive_ahead_bytes = 160 * 1024;

// How long a graceful close waits for the write in progress to complete.
constexpr auto close_behind_write = std::chrono::seconds(2);

// The read loop whose message the hub is delivering on this thread. Read loops take turns on
// a thread, and the hub delivers during the call, so one record per thread is enough.
struct Handoff {
    const void* reader = nullptr;       // set only around a read loop's call into the hub
    const void* reader_loop = nullptr;  // the event loop the reader runs on (this thread's)
};
thread_local Handoff handoff;

// The event loop behind an executor, to tell whether two are the same.
const void* loop_of(const net::any_io_executor& executor) {
    return &net::query(executor, net::execution::context);
}

class RelaySession;
// Messages the hub delivered during a read loop's call to connections with nothing else
// pending on this same thread's loop: they are queued right after the call, outside the
// hub's lock, instead of in a turn of the event loop of their own.
struct DeliveryHere {
    std::shared_ptr<RelaySession> to;
    RelayMessagePtr message;
};
thread_local std::vector<DeliveryHere> deliveries_here;

class RelaySession : public RelayPeer,
                     public Connection,
                     public BudgetAccount,
                     public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(std::shared_ptr<SharedState> state, TlsStream stream, PeerAddress peer,
                 std::chrono::steady_clock::time_point deadline, std::unique_ptr<ConnectionSlot> slot)
        : state_(std::move(state)),
          ws_(std::move(stream)),
          home_(ws_.get_executor()),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          timer_(home_, deadline),
          close_timer_(home_) {}

    static net::awaitable<void> run(std::shared_ptr<RelaySession> self, http::request<http::string_body> request) {
        co_await self->serve(std::move(request), Serving(self));
    }

    void deliver(RelayMessagePtr message) override { hand_over(std::move(message)); }

    // The hub closes a connection only when a newer one of the same device
    // replaced it. Not 1000/1001: a client that takes those for a quiet end
    // reconnects at once, and two running copies of one device would then
    // replace each other in a tight loop instead of after the client's pause.
    void disconnect(std::string_view reason) override {
        at_home([why = std::string(reason)](RelaySession& s) { s.close(websocket::close_code::policy_error, why); });
    }

    void shut_down() override {
        at_home([](RelaySession& s) { s.close(websocket::close_code::going_away, "server shutting down"); });
    }

    // The device furthest behind when all queues together are over the budget.
    void over_budget() override {
        at_home([](RelaySession& s) {
            if (s.closing_) return;
            s.state_->metrics->hit(LimitHit::memory_budget);
            s.abort("memory budget: furthest behind (" + std::to_string(s.held() >> 10) + " KiB held)");
        });
    }

    net::any_io_executor executor() const { return home_; }
    // A stopping server waits for this: the connection's socket is closed only now, after
    // a close handshake (and the TLS close behind it) that may outlast the read loop.
    ~RelaySession() override { state_->connections.remove(this); }

private:
    // The connection's place in the hub and the budget, given up when the read loop that
    // holds it ends. (It leaves the connection set when it is freed: see the destructor.)
    class Serving {
    public:
        explicit Serving(std::shared_ptr<RelaySession> s) : s_(std::move(s)) {}
        Serving(Serving&&) noexcept = default;
        Serving& operator=(Serving&&) = delete;
        ~Serving() {
            if (s_) s_->end();
        }

    private:
        std::shared_ptr<RelaySession> s_;
    };

    void end() {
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
        close_timer_.cancel();
    }

    // A message from the hub, queued after everything handed to this connection before:
    // at once after the hub call when its reader runs on this connection's loop and nothing
    // handed over earlier is still pending, else through the loop.
    void hand_over(RelayMessagePtr message) {
        if (handoff.reader && handoff.reader != this && handoff.reader_loop == loop_ &&
            pending_.load(std::memory_order_relaxed) == 0) {
            deliveries_here.push_back({shared_from_this(), std::move(message)});
            return;
        }
        at_home([m = std::move(message)](RelaySession& s) mutable { s.enqueue(std::move(m)); });
    }

    // Queues what the hub delivered during this thread's last read loop call (hand_over).
    static void deliver_here() {
        std::vector<DeliveryHere> list;
        list.swap(deliveries_here);
        for (auto& d : list) d.to->enqueue(std::move(d.message));
        list.clear();
        if (deliveries_here.empty()) list.swap(deliveries_here);  // keeps its room for the next call
    }

    // Runs `work` on the connection's event loop, after everything handed to it before.
    template <class Work>
    void at_home(Work work) {
        pending_.fetch_add(1, std::memory_order_relaxed);
        net::post(home_, [self = shared_from_this(), work = std::move(work)]() mutable {
            self->pending_.fetch_sub(1, std::memory_order_relaxed);
            work(*self);
        });
    }

    net::awaitable<void> serve(http::request<http::string_body> request, Serving serving) {
        state_->budget.open(*this);
        const ServerConfig& config = state_->config;

        // Until hello has been read, the admission deadline rules; afterwards only idleness.
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec && !self->admitted_) {
                self->hello_late_ = true;
                self->state_->metrics->hit(LimitHit::hello_time);
                self->state_->log("relay connection from " + self->peer_.shown + " closed: no hello in time");
                self->abort("no hello in time");
            }
        });
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = config.admission_timeout;
        timeouts.idle_timeout = config.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "tovrel-server"); }));
        ws_.read_message_max(config.max_message_bytes);
        // Whole messages go out as one frame straight from their buffer; no copy through a write buffer.
        ws_.auto_fragment(false);

        if (auto [ec] = co_await ws_.async_accept(request, as_tuple); ec) co_return;
        request = {};  // nothing of it is needed any more, and the connection may stay for days

        // Before admission nobody is known and hello is small: the first message is read a
        // little at a time and the connection cut once it has grown past the limit, whatever
        // its frame header declared.
        beast::flat_buffer first;
        do {
            auto [ec, n] = co_await ws_.async_read_some(first, config.max_hello_bytes + 1 - first.size(), as_tuple);
            if (ec && ec != websocket::error::message_too_big) {
                if (!hello_late_ && ec != websocket::error::closed)
                    state_->log("relay connection from " + peer_.shown + " ended before hello: " + ec.message());
                co_return;
            }
            if (ec || first.size() > config.max_hello_bytes) {
                state_->metrics->hit(LimitHit::hello_size);
                state_->log("relay connection from " + peer_.shown + " closed: first message over " +
                            std::to_string(config.max_hello_bytes) + " bytes");
                abort("first message too long");
                co_return;
            }
        } while (!ws_.is_message_done());
        std::optional<std::string> ticket;
        if (ws_.got_text()) ticket = hello_ticket(beast::buffers_to_string(first.data()));
        first.clear();
        first.shrink_to_fit();
        std::optional<std::string> device;
        bool unavailable = false;
        // Redeemed and admitted in one call: with a cluster both wait on Redis.
        auto admit = [state = state_, self = shared_from_this(), ticket = ticket.value_or("")] {
            auto device = state->tickets.redeem(ticket);
            if (device) state->hub.admit(self, *device, self->peer_.group);
            return device;
        };
        if (ticket) try {
                device = co_await call_store(state_->relay_workers(), std::move(admit));
            } catch (const Unavailable& e) {
                unavailable = true;
                state_->metrics->unavailable(dynamic_cast<const WorkersBusy*>(&e) ? Unavailability::pool_full
                                                                                  : Unavailability::cluster);
                state_->log("relay connection from " + peer_.shown + " refused: " + e.what());
            }
        if (unavailable) {
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(
                net::buffer(error_message("the relay cannot serve you right now; try again later")), as_tuple);
            if (!ec) co_await ws_.async_close(websocket::close_code::try_again_later, as_tuple);
            co_return;
        }
        if (!device) {
            state_->metrics->refused(Refusal::bad_ticket);
            state_->log("relay connection from " + peer_.shown + " refused: no valid ticket");
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(net::buffer(error_message("invalid or expired ticket")), as_tuple);
            if (!ec) co_await ws_.async_close(websocket::close_code::policy_error, as_tuple);
            co_return;
        }
        admitted_ = true;
        timer_.cancel();
        // From here on idleness is watched below instead of by the WebSocket layer, which
        // re-arms its timer for every read; the close handshake keeps its time limit.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        watch_idle();
        // Unsent bytes stay few in the kernel, so a backlog waits in our queue, where the
        // queue bound and the memory budget see it, instead of in a socket buffer of megabytes.
        const int unsent_max = static_cast<int>(config.max_unsent_bytes);
        setsockopt(ws_.next_layer().next_layer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max,
                   sizeof unsent_max);
        ws_.next_layer().receive_in_bulk(receive_ahead_bytes);
        // Whenever the WebSocket layer reads a message from the stream, all of a frame's
        // payload it has not yet read is still to come from the peer (it reads a frame's
        // payload only with its own buffer empty): the stream then waits for all of it at
        // once. Not while closing: the close handshake reads past frames in a state the
        // hint does not describe.
        ws_.next_layer().owed_by_peer([this]() -> std::size_t {
            if (closing_) return 0;
            const std::size_t rest = ws_.read_size_hint(1);
            return rest > 1 ? rest : 0;
        });
        // Records OpenSSL sends of its own (answers to the device's key updates) wait with the
        // rest of what the device is owed: counted, and too many make it too far behind.
        ws_.next_layer().on_owed([this] {
            account();
            const std::size_t owed = queued_bytes_ + ws_.next_layer().unsent_bytes();
            if (closing_ || owed <= state_->config.max_queue_bytes) return;
            state_->metrics->hit(LimitHit::queue_size);
            abort("too far behind (" + std::to_string(owed >> 10) + " KiB owed)");
        });
        device_id_ = *device;
        // A fresh coroutine for the rest of the connection's life: what admission needed
        // (this frame, the request, the first message's buffer) is freed now.
        net::co_spawn(home_, relay(std::move(serving)), LogFailure{state_->log, "relay connection"});
    }

    // Every message of the admitted device to the hub, until the connection ends (and with
    // the read loop its place in the hub and the budget, also when a stopping server drops it).
    net::awaitable<void> relay([[maybe_unused]] Serving serving) {
        std::string why = "closed";
        for (;;) {
            auto [ec, data] = co_await read_message();
            if (ec) {
                if (ec == websocket::error::message_too_big) state_->metrics->hit(LimitHit::message_size);
                why = ec == websocket::error::closed ? "closed by the device" : ec.message();
                break;
            }
            auto message = std::make_shared<const RelayMessage>(RelayMessage{!ws_.got_text(), std::move(data)});
            handoff = {this, loop_};
            bool handed_inline = true;
            if (message->binary) {
                state_->hub.on_binary(*this, message);
            } else if (ControlText text = state_->hub.read_text(std::move(message));
                       state_->relay_workers() && state_->hub.waits_on_store(text)) {
                // Nothing more is read until it is done: a later message may not overtake it.
                handed_inline = false;
                handoff = {};
                auto handle = [state = state_, self = shared_from_this(), text = std::move(text)] {
                    state->hub.on_text(*self, text);
                    return true;
                };
                try {
                    co_await call_store(state_->relay_workers(), std::move(handle));
                } catch (const WorkersBusy& e) {
                    state_->metrics->unavailable(Unavailability::pool_full);
                    why = e.what();
                    enqueue(make_text(error_message("the relay cannot serve you right now; try again later")));
                    close(websocket::close_code::try_again_later, why);
                    break;
                }
            } else {
                state_->hub.on_text(*this, text);
            }
            if (!handed_inline) continue;
            handoff = {};
            deliver_here();
        }
        state_->log("device " + device_id_ + " connection from " + peer_.shown + " ended: " +
                    (close_reason_.empty() ? why : close_reason_));
    }

    // The next whole message, read straight into the string that goes on to the peer. Its
    // first piece is read small, so an idle connection waits with little room; then the rest
    // of the frame as its header announced it, a big one a chunk at a time so that the memory
    // budget sees it grow. While the rest of a frame is due, the socket wakes the reader
    // once all of it is in (TlsSocket::owed_by_peer) instead of for every record.
    net::awaitable<std::tuple<boost::system::error_code, std::string>> read_message() {
        std::string data;
        resize_for_overwrite(data, busy_ ? busy_first_piece_bytes : first_piece_bytes);
        std::size_t have = 0;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(net::buffer(data.data() + have, data.size() - have), as_tuple);
            have += n;
            if (ec || ws_.is_message_done()) {
                busy_ = have > busy_first_piece_bytes;
                reading_bytes_ = 0;
                account();
                data.resize(have);
                co_return std::tuple{ec, std::move(data)};
            }
            const std::size_t rest = ws_.read_size_hint(read_chunk_bytes);
            if (rest <= read_whole_bytes && data.capacity() < have + rest) data.reserve(have + rest);
            resize_for_overwrite(data, have + (rest <= read_whole_bytes ? rest : read_chunk_bytes));
            reading_bytes_ = data.capacity();
            account();
        }
    }

    // Every message goes out as it came, in order: none is left out while the connection
    // lives. One too far behind is cut off instead (its peer then gets ended).
    void enqueue(RelayMessagePtr message) {
        if (closing_) return;
        queued_bytes_ += message->data.size();
        if (queued_bytes_ > state_->config.max_queue_bytes) {
            state_->metrics->hit(LimitHit::queue_size);
            abort("too far behind (" + std::to_string(queued_bytes_ >> 20) + " MiB queued)");
            return;
        }
        queue_.push_back(std::move(message));
        account();
        if (!writing_) write_next();
    }

    // What this connection holds, for the memory budget: the ciphertext of a write in
    // progress as well as the messages it comes from.
    void account() {
        if (!budget_closed_)
            state_->budget.set(*this, queued_bytes_ + reading_bytes_ + ws_.next_layer().unsent_bytes());
    }

    // Writes the queue's front, and goes on with the next while each write is over at once.
    void write_next() {
        for (;;) {
            writing_ = true;
            const RelayMessage& m = *queue_.front();
            auto written = beast::bind_front_handler(&RelaySession::on_written, shared_from_this());
            // A message that fits one write goes to the TLS layer as one frame of our own making,
            // and the next follows in the same turn: no WebSocket write operation and no turn of
            // the event loop per message, which saves about a tenth of the server's CPU per
            // forwarded MB (measured side by side). A control frame the WebSocket layer sends
            // meanwhile goes before or after it, never inside: the TLS layer seals each write whole.
            if (!ws_.is_open() || m.data.size() > TlsSocket::max_write_bytes - sizeof(WebSocketHeader::bytes)) {
                ws_.binary(m.binary);
                ws_.async_write(net::buffer(m.data), std::move(written));
                account();  // the write's first records are sealed by now
                return;
            }
            const WebSocketHeader header = websocket_header(m.binary, m.data.size());
            const std::array pieces{net::buffer(header.bytes.data(), header.size), net::buffer(m.data)};
            const auto now = ws_.next_layer().write_some_now(pieces, std::move(written));
            account();  // its records are sealed (and perhaps sent) by now
            if (!now || !written_next(now->ec)) return;
        }
    }

    void on_written(boost::system::error_code ec, std::size_t) {
        if (written_next(ec)) write_next();
    }

    // The queue's front is written (or failed): true when the next message is due now.
    bool written_next(boost::system::error_code ec) {
        writing_ = false;
        queued_bytes_ -= queue_.front()->data.size();
        queue_.pop_front();
        account();
        if (ec) {
            abort(ec.message());
            return false;
        }
        if (closing_) {
            close_now(close_code_);
            return false;
        }
        return !queue_.empty();
    }

    // Every half of the idle time: a device that sent nothing since the last look is pinged,
    // and one that still sent nothing (not even the pong) is cut off; its read then ends
    // with a time-out.
    void watch_idle() {
        timer_.expires_after(state_->config.idle_timeout / 2);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->look_for_idleness();
        });
    }

    void look_for_idleness() {
        const std::uint64_t read = ws_.next_layer().bytes_read();
        if (read != seen_read_) {
            seen_read_ = read;
            pinged_ = false;
        } else if (!pinged_) {
            pinged_ = true;
            if (!closing_ && !ping_in_flight_) {
                ping_in_flight_ = true;
                ws_.async_ping({}, [self = shared_from_this()](boost::system::error_code) {
                    self->ping_in_flight_ = false;
                });
            }
        } else {
            ws_.next_layer().expires_after(std::chrono::steady_clock::duration::zero());
            return;
        }
        watch_idle();
    }

    // Graceful close. Behind a write in progress the close frame follows when the write
    // completes; a write that does not complete soon (a device that stopped reading) is cut.
    void close(websocket::close_code code, const std::string& reason) {
        if (closing_) return;
        closing_ = true;
        close_reason_ = reason;
        close_code_ = code;
        if (!writing_) return close_now(code);
        close_timer_.expires_after(close_behind_write);
        close_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec && self->writing_) self->abort(self->close_reason_);
        });
    }

    void close_now(websocket::close_code code) {
        close_timer_.cancel();
        queue_.clear();
        queued_bytes_ = 0;
        account();
        websocket::close_reason why(code, close_reason_);
        ws_.async_close(why, [self = shared_from_this()](boost::system::error_code) {});
    }

    // Cuts the connection; what is queued behind the write in progress goes at once.
    void abort(const std::string& reason) {
        closing_ = true;
        if (close_reason_.empty()) close_reason_ = reason;
        boost::system::error_code ignored;
        ws_.next_layer().next_layer().close(ignored);
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queued_bytes_ -= queue_.back()->data.size();
            queue_.pop_back();
        }
        account();
    }

    std::shared_ptr<SharedState> state_;
    websocket::stream<TlsStream> ws_;
    // The event loop the connection is served on, for its whole life.
    const net::any_io_executor home_;
    const void* const loop_ = loop_of(home_);  // home_'s event loop, to compare
    std::atomic<std::size_t> pending_{0};      // work posted to home_ that has not run yet
    std::uint64_t seen_read_ = 0;                // bytes read as of the last idle check
    bool pinged_ = false;                        // and a ping sent since
    bool ping_in_flight_ = false;
    PeerAddress peer_;
    std::unique_ptr<ConnectionSlot> slot_;
    net::steady_timer timer_;  // the admission deadline, then the idle watch
    net::steady_timer close_timer_;
    bool admitted_ = false;
    bool hello_late_ = false;  // the admission deadline cut the connection
    std::string device_id_;
    std::deque<RelayMessagePtr> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t reading_bytes_ = 0;  // the read buffer's room
    bool busy_ = false;              // the last message was bigger than busy_first_piece_bytes
    bool budget_closed_ = false;     // the budget no longer counts this connection
    bool writing_ = false;
    bool closing_ = false;
    std::string close_reason_;
    websocket::close_code close_code_ = websocket::close_code::going_away;
};

}  // namespace

void start_relay_session(const std::shared_ptr<SharedState>& state, TlsStream stream,
                         http::request<http::string_body> request, PeerAddress peer,
                         std::chrono::steady_clock::time_point admission_deadline,
                         std::unique_ptr<ConnectionSlot> slot) {
    auto session = std::make_shared<RelaySession>(state, std::move(stream), std::move(peer), admission_deadline,
                                                  std::move(slot));
    if (!state->connections.add(session)) return;  // stopping: dropping it closes the socket
    auto executor = session->executor();
    net::co_spawn(executor, RelaySession::run(std::move(session), std::move(request)),
                  LogFailure{state->log, "relay connection"});
}

}  // namespace tovrel
