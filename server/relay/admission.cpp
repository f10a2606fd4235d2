#include "server/relay/admission.hpp"

#include "server/base/error_json.hpp"
#include "server/base/message_json.hpp"
#include "server/base/unavailable.hpp"
#include "server/relay/closer.hpp"
#include "server/relay/relay_session.hpp"
#include "server/store/store_call.hpp"

#include <utility>

namespace tovrel {
namespace {

// The ticket of a hello message; nothing for anything else.
std::optional<std::string> hello_ticket(const std::string& text) {
    const auto j = parse_message(text);
    if (!j.is_object()) return std::nullopt;
    auto type = j.find("type");
    auto ticket = j.find("ticket");
    if (type == j.end() || *type != "hello" || ticket == j.end() || !ticket->is_string()) return std::nullopt;
    return ticket->get<std::string>();
}

}  // namespace

net::awaitable<std::optional<std::string>> Admission::admit(http::request<http::string_body> request,
                                                            std::chrono::steady_clock::time_point deadline) {
    SharedState& state = session_.state();
    arm_deadline(deadline);
    if (!co_await upgrade(std::move(request))) co_return std::nullopt;
    const Hello hello = co_await read_hello();
    if (!hello.arrived) co_return std::nullopt;
    std::optional<std::string> device;
    bool unavailable = false;
    if (hello.ticket) try {
            device = co_await redeem(*hello.ticket);
        } catch (const Unavailable& e) {
            unavailable = true;
            state.metrics->unavailable(dynamic_cast<const WorkersBusy*>(&e) ? Unavailability::pool_full
                                                                            : Unavailability::cluster);
            state.log("relay connection from " + session_.peer().shown + " refused: " + e.what());
        }
    if (unavailable) {
        co_await refuse(websocket::close_code::try_again_later,
                        "the relay cannot serve you right now; try again later");
        co_return std::nullopt;
    }
    if (!device) {
        state.metrics->refused(Refusal::bad_ticket);
        state.log("relay connection from " + session_.peer().shown + " refused: no valid ticket");
        co_await refuse(websocket::close_code::policy_error, "invalid or expired ticket");
        co_return std::nullopt;
    }
    admitted_ = true;
    session_.timer().cancel();
    co_return device;
}

// Until hello has been read, the admission deadline rules; afterwards only idleness.
void Admission::arm_deadline(std::chrono::steady_clock::time_point deadline) {
    net::steady_timer& timer = session_.timer();
    timer.expires_at(deadline);
    timer.async_wait([this, weak = session_.weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec && !admitted_) {
            late_ = true;
            SharedState& state = session_.state();
            state.metrics->hit(LimitHit::hello_time);
            state.log("relay connection from " + session_.peer().shown + " closed: no hello in time");
            session_.closer().abort("no hello in time");
        }
    });
}

net::awaitable<bool> Admission::upgrade(http::request<http::string_body> request) {
    const ServerConfig& config = session_.state().config;
    RelayStream& ws = session_.ws();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = config.admission_timeout;
    timeouts.idle_timeout = config.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tovrel-server"); }));
    ws.read_message_max(config.max_message_bytes);
    // Whole messages go out as one frame straight from their buffer; no copy through a write buffer.
    ws.auto_fragment(false);
    // The request goes with this frame: nothing of it is needed any more, and the connection
    // may stay for days.
    auto [ec] = co_await ws.async_accept(request, as_tuple);
    co_return !ec;
}

// Before admission nobody is known and hello is small: the first message is read a little at
// a time and the connection cut once it has grown past the limit, whatever its frame header
// declared.
net::awaitable<Admission::Hello> Admission::read_hello() {
    SharedState& state = session_.state();
    const std::size_t max_bytes = state.config.max_hello_bytes;
    RelayStream& ws = session_.ws();
    beast::flat_buffer first;
    do {
        auto [ec, n] = co_await ws.async_read_some(first, max_bytes + 1 - first.size(), as_tuple);
        if (ec && ec != websocket::error::message_too_big) {
            if (!late_ && ec != websocket::error::closed)
                state.log("relay connection from " + session_.peer().shown + " ended before hello: " + ec.message());
            co_return Hello{};
        }
        if (ec || first.size() > max_bytes) {
            state.metrics->hit(LimitHit::hello_size);
            state.log("relay connection from " + session_.peer().shown + " closed: first message over " +
                      std::to_string(max_bytes) + " bytes");
            session_.closer().abort("first message too long");
            co_return Hello{};
        }
    } while (!ws.is_message_done());
    Hello hello{true, std::nullopt};
    if (ws.got_text()) hello.ticket = hello_ticket(beast::buffers_to_string(first.data()));
    co_return hello;
}

net::awaitable<std::optional<std::string>> Admission::redeem(std::string ticket) {
    auto admit = [self = session_.shared_from_this(), ticket = std::move(ticket)] {
        SharedState& state = self->state();
        auto device = state.tickets.redeem(ticket);
        if (device) state.hub.admit(self, *device, self->peer().group);
        return device;
    };
    co_return co_await call_store(session_.state().relay_workers(), std::move(admit));
}

net::awaitable<void> Admission::refuse(websocket::close_code code, std::string_view why) {
    RelayStream& ws = session_.ws();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(relay_error(why)), as_tuple);
    if (!ec) co_await ws.async_close(code, as_tuple);
}

}  // namespace tovrel
