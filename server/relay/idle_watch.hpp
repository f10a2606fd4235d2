#pragma once
// The idle watch of an admitted relay connection. Every half of the idle time: a device that
// sent nothing since the last look is pinged, and one that still sent nothing (not even the
// pong) is cut off; its read then ends with a time-out.
#include "server/relay/relay_stream.hpp"

#include <cstdint>

namespace tovrel {

class RelaySession;

class IdleWatch {
public:
    // `timer` is the connection's, free once it is admitted.
    IdleWatch(RelaySession& session, net::steady_timer& timer) : session_(session), timer_(timer) {}

    void start();

private:
    void look();

    RelaySession& session_;
    net::steady_timer& timer_;
    std::uint64_t seen_read_ = 0;  // bytes read as of the last look
    bool pinged_ = false;          // and a ping sent since
    bool ping_in_flight_ = false;
};

}  // namespace tovrel
