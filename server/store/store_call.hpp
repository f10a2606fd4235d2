#pragma once
// A store call made from a connection's coroutine: it runs on the store workers and the
// coroutine resumes on its own executor with the result, or with the call's exception.
// Without workers (the embedded SQLite store) the call runs where it is made.
#include "server/store/store_workers.hpp"

#include <boost/asio.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tovrel {

namespace net = boost::asio;

namespace detail {

// Starts `f` on the workers; `handler` is called on `executor` with its outcome.
template <class F>
struct StoreCallStart {
    StoreWorkers* workers;
    F f;

    template <class Handler>
    void operator()(Handler handler) {
        using Result = std::invoke_result_t<F&>;
        struct Call {
            F f;
            Handler handler;
            net::any_io_executor executor;
        };
        auto executor = net::get_associated_executor(handler);
        auto call = std::make_shared<Call>(Call{std::move(f), std::move(handler), executor});
        auto finish = [](const std::shared_ptr<Call>& c, std::exception_ptr error, Result value) {
            auto ex = c->executor;
            net::post(ex, [c, error, value = std::move(value)]() mutable {
                std::move(c->handler)(error, std::move(value));
            });
        };
        const bool queued = workers->try_post([call, finish] {
            std::exception_ptr error;
            Result value{};
            try {
                value = call->f();
            } catch (...) {
                error = std::current_exception();
            }
            finish(call, error, std::move(value));
        });
        if (!queued) finish(call, std::make_exception_ptr(WorkersBusy()), Result{});
    }
};

template <class F>
auto offload(StoreWorkers* workers, F f) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(std::exception_ptr, std::invoke_result_t<F&>)>(
        StoreCallStart<F>{workers, std::move(f)}, net::use_awaitable);
}

}  // namespace detail

// `f` returns a default-constructible value. Throws what `f` threw, or WorkersBusy when
// the workers' queue is full.
template <class F>
net::awaitable<std::invoke_result_t<F&>> call_store(StoreWorkers* workers, F f) {
    if (!workers) co_return f();
    co_return co_await detail::offload(workers, std::move(f));
}

}  // namespace tovrel
