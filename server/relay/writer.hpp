#pragma once
// The writer of a relay connection: what the hub hands it for the device, written in the
// order handed, and none left out or replaced while the connection lives (one too far behind
// is cut off instead, and its peer gets ended). A message that fits one TLS write goes out
// as one frame sealed at once; a longer one through the WebSocket layer in pieces.
#include "server/hub/hub.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>

namespace tovrel {

class RelaySession;

class Writer {
public:
    explicit Writer(RelaySession& session) : session_(session) {}

    void enqueue(RelayMessagePtr message);

    std::size_t bytes() const { return bytes_; }  // of the messages queued, the one being written included
    bool writing() const { return writing_; }
    // Drops what waits behind the write in progress.
    void drop_waiting();
    // Drops everything; not while writing.
    void clear();

private:
    // Writes the queue's front, and goes on with the next while each write is over at once.
    void write_next();
    // The queue's front is written (or failed): true when the next message is due now.
    bool written_next(boost::system::error_code ec);

    RelaySession& session_;
    std::deque<RelayMessagePtr> queue_;
    std::size_t bytes_ = 0;
    bool writing_ = false;
};

}  // namespace tovrel
