#pragma once
// What the hub hands to relay connections while a read loop is calling it. Read loops take
// turns on a thread and the hub delivers during the call, so one record per thread is
// enough: a message for a connection with nothing else pending on this same thread's loop
// is queued right after the call, outside the hub's lock, instead of in a turn of the event
// loop of its own.
#include "server/hub/hub.hpp"

#include <memory>

namespace tovrel {

class RelaySession;

namespace hub_handoff {

// Around a read loop's call into the hub: `reader`, the connection reading, on `loop`, this
// thread's event loop.
void begin(const RelaySession* reader, const void* loop);
void end();

// Whether a message for `to`, served on `loop`, may be held until the call is over: another
// connection's read loop on that loop is calling the hub.
bool during_call_beside(const RelaySession* to, const void* loop);
void hold(std::shared_ptr<RelaySession> to, RelayMessagePtr message);

// Queues, each on its connection, what was held during this thread's last call.
void deliver();

}  // namespace hub_handoff
}  // namespace tovrel
