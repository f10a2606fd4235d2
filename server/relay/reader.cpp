#include "server/relay/reader.hpp"

#include "server/base/error_json.hpp"
#include "server/base/string_growth.hpp"
#include "server/relay/closer.hpp"
#include "server/relay/hub_handoff.hpp"
#include "server/relay/relay_session.hpp"
#include "server/relay/writer.hpp"
#include "server/store/store_call.hpp"

#include <memory>
#include <utility>

namespace tovrel {
namespace {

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

}  // namespace

net::awaitable<void> Reader::run([[maybe_unused]] RelayServing serving) {
    std::string why = "closed";
    for (;;) {
        auto [ec, data] = co_await read_message();
        if (ec) {
            if (ec == websocket::error::message_too_big) session_.state().metrics->hit(LimitHit::message_size);
            why = ec == websocket::error::closed ? "closed by the device" : ec.message();
            break;
        }
        auto message = std::make_shared<const RelayMessage>(RelayMessage{!session_.ws().got_text(), std::move(data)});
        std::optional<ControlText> waiting = hand_to_hub(std::move(message));
        if (waiting && !co_await hand_to_workers(std::move(*waiting), why)) break;
    }
    const std::string& closed = session_.closer().reason();
    session_.state().log("device " + session_.device_id() + " connection from " + session_.peer().shown +
                         " ended: " + (closed.empty() ? why : closed));
}

// The next whole message, read straight into the string that goes on to the peer. Its
// first piece is read small, so an idle connection waits with little room; then the rest
// of the frame as its header announced it, a big one a chunk at a time so that the memory
// budget sees it grow. While the rest of a frame is due, the socket wakes the reader
// once all of it is in (TlsSocket::owed_by_peer) instead of for every record.
net::awaitable<std::tuple<boost::system::error_code, std::string>> Reader::read_message() {
    RelayStream& ws = session_.ws();
    std::string data;
    resize_for_overwrite(data, busy_ ? busy_first_piece_bytes : first_piece_bytes);
    std::size_t have = 0;
    for (;;) {
        auto [ec, n] = co_await ws.async_read_some(net::buffer(data.data() + have, data.size() - have), as_tuple);
        have += n;
        if (ec || ws.is_message_done()) {
            busy_ = have > busy_first_piece_bytes;
            room_ = 0;
            session_.account();
            data.resize(have);
            co_return std::tuple{ec, std::move(data)};
        }
        const std::size_t rest = ws.read_size_hint(read_chunk_bytes);
        if (rest <= read_whole_bytes && data.capacity() < have + rest) data.reserve(have + rest);
        resize_for_overwrite(data, have + (rest <= read_whole_bytes ? rest : read_chunk_bytes));
        room_ = data.capacity();
        session_.account();
    }
}

std::optional<ControlText> Reader::hand_to_hub(RelayMessagePtr message) {
    SharedState& state = session_.state();
    hub_handoff::begin(&session_, session_.loop());
    if (message->binary) {
        state.hub.on_binary(session_, message);
    } else if (ControlText text = state.hub.read_text(std::move(message));
               state.relay_workers() && state.hub.waits_on_store(text)) {
        hub_handoff::end();
        return text;
    } else {
        state.hub.on_text(session_, text);
    }
    hub_handoff::end();
    hub_handoff::deliver();
    return std::nullopt;
}

net::awaitable<bool> Reader::hand_to_workers(ControlText text, std::string& why) {
    SharedState& state = session_.state();
    auto handle = [self = session_.shared_from_this(), text = std::move(text)] {
        self->state().hub.on_text(*self, text);
        return true;
    };
    try {
        co_await call_store(state.relay_workers(), std::move(handle));
    } catch (const WorkersBusy& e) {
        state.metrics->unavailable(Unavailability::pool_full);
        why = e.what();
        session_.writer().enqueue(make_text(relay_error("the relay cannot serve you right now; try again later")));
        session_.closer().close(websocket::close_code::try_again_later, why);
        co_return false;
    }
    co_return true;
}

}  // namespace tovrel
