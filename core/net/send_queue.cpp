/*
 * Writes queued messages one after another in a coroutine that a push starts when none is at work
 * and that ends once the queue is empty. A message leaves the queue before its write, so a
 * push_front made meanwhile goes out right after it.
 */
#include "core/net/send_queue.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace tovrel {

namespace asio = boost::asio;

SendCompletion::~SendCompletion() {
    if (!called_) call(std::make_exception_ptr(std::runtime_error("the relay loop ended")));
}

void SendCompletion::call(std::exception_ptr e) {
    if (called_) return;
    // Set before the call, so a completion that throws or calls back in is not run twice.
    called_ = true;
    try {
        fn_(std::move(e));
    } catch (...) {
    }
}

SendQueue::SendQueue(asio::any_io_executor executor, Writer writer)
    : executor_(std::move(executor)), writer_(std::move(writer)) {}

void SendQueue::push_back(OutgoingMessage m) {
    queue_.push_back(std::move(m));
    start_writing();
}

void SendQueue::push_front(OutgoingMessage m) {
    queue_.push_front(std::move(m));
    start_writing();
}

void SendQueue::clear() { queue_.clear(); }

void SendQueue::start_writing() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor_, write_all(), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
}

asio::awaitable<void> SendQueue::write_all() {
    while (!queue_.empty()) {
        OutgoingMessage m = std::move(queue_.front());
        queue_.pop_front();
        std::exception_ptr err;
        try {
            co_await writer_(m);
        } catch (...) {
            // Kept for this message's own completion; the loop then goes on with the next one.
            err = std::current_exception();
        }
        if (m.done) m.done->call(err);
    }
    writing_ = false;
}

}  // namespace tovrel
