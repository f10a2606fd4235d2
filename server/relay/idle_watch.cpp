#include "server/relay/idle_watch.hpp"

#include "server/relay/closer.hpp"
#include "server/relay/relay_session.hpp"

namespace tovrel {

void IdleWatch::start() {
    timer_.expires_after(session_.state().config.idle_timeout / 2);
    timer_.async_wait([this, weak = session_.weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) look();
    });
}

void IdleWatch::look() {
    RelayStream& ws = session_.ws();
    const std::uint64_t read = ws.next_layer().bytes_read();
    if (read != seen_read_) {
        seen_read_ = read;
        pinged_ = false;
    } else if (!pinged_) {
        pinged_ = true;
        if (!session_.closer().closing() && !ping_in_flight_) {
            ping_in_flight_ = true;
            ws.async_ping({}, [this, self = session_.shared_from_this()](boost::system::error_code) {
                ping_in_flight_ = false;
            });
        }
    } else {
        ws.next_layer().expires_after(std::chrono::steady_clock::duration::zero());
        return;
    }
    start();
}

}  // namespace tovrel
