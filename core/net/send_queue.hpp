#pragma once
// Sends submitted to the relay loop, carried out on the network thread one at a time in
// the order they were queued, text and binary alike. The loop's own messages (hello,
// key) go ahead of anything waiting.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/crypto/seal.hpp"
#include "core/net/relay_link.hpp"

namespace tovrel {

// Calls the submitter's completion exactly once; one dropped unrun reports that the
// loop ended. Exceptions from the completion are dropped.
class SendCompletion {
public:
    explicit SendCompletion(SendDone fn) : fn_(std::move(fn)) {}
    SendCompletion(const SendCompletion&) = delete;
    SendCompletion& operator=(const SendCompletion&) = delete;
    ~SendCompletion();
    void call(std::exception_ptr e);

private:
    SendDone fn_;
    bool called_ = false;
};

struct OutgoingMessage {
    bool binary = false;
    std::string text;
    Bytes data;
    std::uint64_t gen = 0;  // binary: the connection it is bound to
    std::shared_ptr<SendCompletion> done;
};

// Network thread only.
class SendQueue {
public:
    // Writes one message; throws what went wrong. The queue waits for it before the next.
    using Writer = std::function<boost::asio::awaitable<void>(const OutgoingMessage&)>;

    SendQueue(boost::asio::any_io_executor executor, Writer writer);

    void push_back(OutgoingMessage m);
    void push_front(OutgoingMessage m);
    // Drops what waits; each completion hears that the loop ended.
    void clear();

private:
    void start_writing();
    boost::asio::awaitable<void> write_all();

    boost::asio::any_io_executor executor_;
    Writer writer_;
    std::deque<OutgoingMessage> queue_;
    bool writing_ = false;
};

}  // namespace tovrel
