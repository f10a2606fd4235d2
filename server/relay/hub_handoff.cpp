#include "server/relay/hub_handoff.hpp"

#include "server/relay/relay_session.hpp"
#include "server/relay/writer.hpp"

#include <utility>
#include <vector>

namespace tovrel::hub_handoff {
namespace {

// The read loop whose message the hub is delivering on this thread.
struct Call {
    const RelaySession* reader = nullptr;  // set only around a read loop's call into the hub
    const void* reader_loop = nullptr;     // the event loop the reader runs on (this thread's)
};
thread_local Call call;

struct Held {
    std::shared_ptr<RelaySession> to;
    RelayMessagePtr message;
};
thread_local std::vector<Held> held;

}  // namespace

void begin(const RelaySession* reader, const void* loop) { call = {reader, loop}; }

void end() { call = {}; }

bool during_call_beside(const RelaySession* to, const void* loop) {
    return call.reader && call.reader != to && call.reader_loop == loop;
}

void hold(std::shared_ptr<RelaySession> to, RelayMessagePtr message) {
    held.push_back({std::move(to), std::move(message)});
}

void deliver() {
    std::vector<Held> list;
    list.swap(held);
    for (auto& h : list) h.to->writer().enqueue(std::move(h.message));
    list.clear();
    if (held.empty()) list.swap(held);  // keeps its room for the next call
}

}  // namespace tovrel::hub_handoff
