#include "relay_session.hpp"

#include "message_json.hpp"
#include "store_call.hpp"
#include "string_growth.hpp"
#include "unavailable.hpp"

#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>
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

// How much of a message is read at a time, so that the memory budget sees a big message
// grow instead of learning of it once all of it is in.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
// A message's first read; most text messages fit.
constexpr std::size_t first_piece_bytes = 256;
// Up to this size, the rest of a frame gets its room at once (one allocation, no copies as it grows).
constexpr std::size_t read_whole_bytes = 1024 * 1024;

// How long a graceful close waits for the write in progress to complete.
constexpr auto close_behind_write = std::chrono::seconds(2);

class RelaySession : public RelayPeer,
                     public Connection,
                     public BudgetAccount,
                     public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(std::shared_ptr<SharedState> state, TlsStream stream, PeerAddress peer,
                 std::chrono::steady_clock::time_point deadline, std::unique_ptr<ConnectionSlot> slot)
        : state_(std::move(state)),
          ws_(std::move(stream)),
          executor_(ws_.get_executor()),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          admission_timer_(executor_, deadline),
          close_timer_(executor_) {}

    static net::awaitable<void> run(std::shared_ptr<RelaySession> self, http::request<http::string_body> request) {
        co_await self->serve(std::move(request));
    }

    void deliver(RelayMessagePtr message) override {
        net::post(executor_, [self = shared_from_this(), m = std::move(message)]() mutable {
            self->enqueue(std::move(m), false);
        });
    }

    void deliver_frame(RelayMessagePtr message) override {
        net::post(executor_, [self = shared_from_this(), m = std::move(message)]() mutable {
            self->enqueue(std::move(m), true);
        });
    }

    // The hub closes a connection only when a newer one of the same device
    // replaced it. Not 1000/1001: a client that takes those for a quiet end
    // reconnects at once, and two running copies of one device would then
    // replace each other in a tight loop instead of after the client's pause.
    void disconnect(std::string_view reason) override {
        net::post(executor_, [self = shared_from_this(), why = std::string(reason)] {
            self->close(websocket::close_code::policy_error, why);
        });
    }

    void shut_down() override {
        net::post(executor_, [self = shared_from_this()] {
            self->close(websocket::close_code::going_away, "server shutting down");
        });
    }

    // The device furthest behind when all queues together are over the budget.
    void over_budget() override {
        net::post(executor_, [self = shared_from_this()] {
            if (self->closing_) return;
            self->state_->metrics->hit(LimitHit::memory_budget);
            self->abort("memory budget: furthest behind (" + std::to_string(self->held() >> 10) + " KiB held)");
        });
    }

    net::any_io_executor executor() const { return executor_; }

private:
    net::awaitable<void> serve(http::request<http::string_body> request) {
        struct Done {
            RelaySession* s;
            ~Done() {
                // A cluster's leave waits on Redis: on a worker, and never refused (each
                // connection leaves once, so the connection caps bound these). The job does not
                // hold this connection: its socket goes now, however long the workers are busy.
                if (StoreWorkers* w = s->state_->relay_workers()) {
                    if (auto rest = s->state_->hub.forget(*s))
                        w->post([state = s->state_, rest = std::move(rest)] { rest(); });
                } else {
                    s->state_->hub.leave(*s);
                }
                s->state_->connections.remove(s);
                s->budget_closed_ = true;
                s->state_->budget.close(*s);
                s->admission_timer_.cancel();
                s->close_timer_.cancel();
            }
        } done{this};
        state_->budget.open(*this);
        const ServerConfig& config = state_->config;

        // Until hello has been read, the admission deadline rules; afterwards only idleness.
        admission_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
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
        admission_timer_.cancel();
        // Unsent bytes stay few in the kernel, so a backlog waits in our queue, where a
        // newer frame can replace an older one, instead of in a socket buffer of megabytes.
        const int unsent_max = static_cast<int>(config.max_unsent_bytes);
        setsockopt(ws_.next_layer().next_layer().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max,
                   sizeof unsent_max);
        device_id_ = *device;

        std::string why = "closed";
        for (;;) {
            auto [ec, data] = co_await read_message();
            if (ec) {
                if (ec == websocket::error::message_too_big) state_->metrics->hit(LimitHit::message_size);
                why = ec == websocket::error::closed ? "closed by the device" : ec.message();
                break;
            }
            auto message = std::make_shared<const RelayMessage>(RelayMessage{!ws_.got_text(), std::move(data)});
            if (message->binary) {
                state_->hub.on_binary(*this, message);
                continue;
            }
            ControlText text = state_->hub.read_text(std::move(message));
            if (StoreWorkers* w = state_->relay_workers(); w && state_->hub.waits_on_store(text)) {
                // Nothing more is read until it is done: a later message may not overtake it.
                auto handle = [state = state_, self = shared_from_this(), text = std::move(text)] {
                    state->hub.on_text(*self, text);
                    return true;
                };
                try {
                    co_await call_store(w, std::move(handle));
                } catch (const WorkersBusy& e) {
                    state_->metrics->unavailable(Unavailability::pool_full);
                    why = e.what();
                    enqueue(make_text(error_message("the relay cannot serve you right now; try again later")), false);
                    close(websocket::close_code::try_again_later, why);
                    break;
                }
            } else {
                state_->hub.on_text(*this, text);
            }
        }
        state_->log("device " + device_id_ + " connection from " + peer_.shown + " ended: " +
                    (close_reason_.empty() ? why : close_reason_));
    }

    // The next whole message, read straight into the string that goes on to the peer. Its
    // first piece is read small, so an idle connection waits with little room; then the rest
    // of the frame as its header announced it, a big one a chunk at a time so that the memory
    // budget sees it grow. While the rest of a frame is due, the socket wakes the reader
    // once most of it is in (TlsSocket::expect) instead of for every record.
    net::awaitable<std::tuple<boost::system::error_code, std::string>> read_message() {
        std::string data;
        resize_for_overwrite(data, first_piece_bytes);
        std::size_t have = 0;
        ws_.next_layer().expect(0);  // a new message: it may be a small one
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(net::buffer(data.data() + have, data.size() - have), as_tuple);
            have += n;
            if (ec || ws_.is_message_done()) {
                reading_bytes_ = 0;
                account();
                data.resize(have);
                co_return std::tuple{ec, std::move(data)};
            }
            const std::size_t rest = ws_.read_size_hint(read_chunk_bytes);
            // What is left of the frame being read (1 at a frame's end): its sender is bound to send it.
            ws_.next_layer().expect(ws_.read_size_hint(1));
            if (rest <= read_whole_bytes && data.capacity() < have + rest) data.reserve(have + rest);
            resize_for_overwrite(data, have + std::min(rest, read_chunk_bytes));
            reading_bytes_ = data.capacity();
            account();
        }
    }

    void enqueue(RelayMessagePtr message, bool frame) {
        if (closing_) return;
        // The front is being written while writing_; any other tail frame has not started.
        const bool tail_waits = !queue_.empty() && (queue_.size() > 1 || !writing_);
        if (frame && tail_waits && queue_.back().frame) {
            queued_bytes_ -= queue_.back().message->data.size();
            queue_.pop_back();
        }
        queued_bytes_ += message->data.size();
        if (queued_bytes_ > state_->config.max_queue_bytes) {
            state_->metrics->hit(LimitHit::queue_size);
            abort("too far behind (" + std::to_string(queued_bytes_ >> 20) + " MiB queued)");
            return;
        }
        queue_.push_back({std::move(message), frame});
        account();
        if (!writing_) write_next();
    }

    // What this connection holds, for the memory budget: the ciphertext of a write in
    // progress as well as the messages it comes from.
    void account() {
        if (!budget_closed_)
            state_->budget.set(*this, queued_bytes_ + reading_bytes_ + ws_.next_layer().unsent_bytes());
    }

    void write_next() {
        writing_ = true;
        const RelayMessage& m = *queue_.front().message;
        ws_.binary(m.binary);
        ws_.async_write(net::buffer(m.data), beast::bind_front_handler(&RelaySession::on_written, shared_from_this()));
        account();  // the write's first piece is sealed by now
    }

    void on_written(boost::system::error_code ec, std::size_t) {
        writing_ = false;
        queued_bytes_ -= queue_.front().message->data.size();
        queue_.pop_front();
        account();
        if (ec) return abort(ec.message());
        if (closing_) return close_now(close_code_);
        if (!queue_.empty()) write_next();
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
            queued_bytes_ -= queue_.back().message->data.size();
            queue_.pop_back();
        }
        account();
    }

    std::shared_ptr<SharedState> state_;
    websocket::stream<TlsStream> ws_;
    net::any_io_executor executor_;
    PeerAddress peer_;
    std::unique_ptr<ConnectionSlot> slot_;
    net::steady_timer admission_timer_;
    net::steady_timer close_timer_;
    bool admitted_ = false;
    bool hello_late_ = false;  // the admission deadline cut the connection
    std::string device_id_;
    struct Queued {
        RelayMessagePtr message;
        bool frame;  // a newer frame may take its place while it waits
    };
    std::deque<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t reading_bytes_ = 0;  // the read buffer's room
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
