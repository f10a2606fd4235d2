#pragma once
// The end of a relay connection: a graceful close (the close frame now, or behind the write
// in progress, which is cut when it does not complete soon), or a cut of the socket.
#include "server/relay/relay_stream.hpp"

#include <string>

namespace tovrel {

class RelaySession;

class Closer {
public:
    Closer(RelaySession& session, const net::any_io_executor& home) : session_(session), timer_(home) {}

    bool closing() const { return closing_; }
    const std::string& reason() const { return reason_; }  // the first one given; empty until then

    // Graceful close. Behind a write in progress the close frame follows when the write
    // completes; a write that does not complete soon (a device that stopped reading) is cut.
    void close(websocket::close_code code, const std::string& reason);
    // The close frame with close()'s code, once no write is in progress.
    void close_now();
    // Cuts the connection; what is queued behind the write in progress goes at once.
    void abort(const std::string& reason);
    void cancel() { timer_.cancel(); }

private:
    RelaySession& session_;
    net::steady_timer timer_;  // how long a close waits behind a write
    bool closing_ = false;
    std::string reason_;
    websocket::close_code code_ = websocket::close_code::going_away;
};

}  // namespace tovrel
