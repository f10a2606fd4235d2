#include "server/relay/writer.hpp"

#include "server/relay/closer.hpp"
#include "server/relay/relay_session.hpp"
#include "server/relay/websocket_header.hpp"

#include <array>
#include <string>
#include <utility>

namespace tovrel {

void Writer::enqueue(RelayMessagePtr message) {
    if (session_.closer().closing()) return;
    SharedState& state = session_.state();
    bytes_ += message->data.size();
    if (bytes_ > state.config.max_queue_bytes) {
        state.metrics->hit(LimitHit::queue_size);
        session_.closer().abort("too far behind (" + std::to_string(bytes_ >> 20) + " MiB queued)");
        return;
    }
    queue_.push_back(std::move(message));
    session_.account();
    if (!writing_) write_next();
}

void Writer::drop_waiting() {
    while (queue_.size() > (writing_ ? 1u : 0u)) {
        bytes_ -= queue_.back()->data.size();
        queue_.pop_back();
    }
}

void Writer::clear() {
    queue_.clear();
    bytes_ = 0;
}

void Writer::write_next() {
    RelayStream& ws = session_.ws();
    for (;;) {
        writing_ = true;
        const RelayMessage& m = *queue_.front();
        auto written = [this, self = session_.shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (written_next(ec)) write_next();
        };
        // A message that fits one write goes to the TLS layer as one frame of our own making,
        // and the next follows in the same turn: no WebSocket write operation and no turn of
        // the event loop per message, which saves about a tenth of the server's CPU per
        // forwarded MB (measured side by side). A control frame the WebSocket layer sends
        // meanwhile goes before or after it, never inside: the TLS layer seals each write whole.
        if (!ws.is_open() || m.data.size() > TlsSocket::max_write_bytes - sizeof(WebSocketHeader::bytes)) {
            ws.binary(m.binary);
            ws.async_write(net::buffer(m.data), std::move(written));
            session_.account();  // the write's first records are sealed by now
            return;
        }
        const WebSocketHeader header = websocket_header(m.binary, m.data.size());
        const std::array pieces{net::buffer(header.bytes.data(), header.size), net::buffer(m.data)};
        const auto now = ws.next_layer().write_some_now(pieces, std::move(written));
        session_.account();  // its records are sealed (and perhaps sent) by now
        if (!now || !written_next(now->ec)) return;
    }
}

bool Writer::written_next(boost::system::error_code ec) {
    writing_ = false;
    bytes_ -= queue_.front()->data.size();
    queue_.pop_front();
    session_.account();
    if (ec) {
        session_.closer().abort(ec.message());
        return false;
    }
    if (session_.closer().closing()) {
        session_.closer().close_now();
        return false;
    }
    return !queue_.empty();
}

}  // namespace tovrel
