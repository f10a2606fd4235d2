#pragma once
// Blocking Redis calls through hiredis, each bounded in time: a connection per caller
// from a small pool, opened again after any failure. A Redis that cannot answer in time
// is a RedisError, never a hang.
#include "server/base/metrics.hpp"
#include "server/base/unavailable.hpp"
#include "server/cluster/redis_url.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace tovrel::cluster {

struct RedisError : Unavailable {
    using Unavailable::Unavailable;
};
// Redis did not answer in time (the command may have run).
struct RedisTimeout : RedisError {
    using RedisError::RedisError;
};

// A reply; owns the hiredis object.
class Reply {
public:
    explicit Reply(redisReply* r) : r_(r) {}
    Reply(Reply&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    Reply& operator=(Reply&&) = delete;
    ~Reply();

    bool nil() const;
    bool error() const;
    std::string_view text() const;  // a string, status or error
    long long integer() const;
    std::size_t size() const;  // elements of an array
    // Element i of an array, borrowed.
    const redisReply* at(std::size_t i) const;
    const redisReply* get() const { return r_; }

private:
    redisReply* r_;
};

std::string_view text_of(const redisReply* r);

// One connection, opened with AUTH and SELECT; not safe to share between threads.
class RedisConnection {
public:
    RedisConnection(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Throws RedisError when the connection fails; an error reply is returned as a Reply.
    Reply command(const std::vector<std::string_view>& args);
    // Sends many commands at once and reads their replies in order.
    std::vector<Reply> pipeline(const std::vector<std::vector<std::string_view>>& commands);
    // For a subscriber: the next reply with no time bound (shut_down() ends the wait).
    Reply read_without_timeout();
    void shut_down();  // any thread: wakes a read in progress
    bool broken() const { return broken_; }
    // The last failure was Redis not answering in time (the command may have run).
    bool timed_out() const { return timed_out_; }

private:
    void append(const std::vector<std::string_view>& args);
    Reply read();
    redisContext* c_ = nullptr;
    bool broken_ = false;
    bool timed_out_ = false;
};

class RedisPool {
public:
    // Failed calls are counted in `metrics`, when given.
    RedisPool(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::size_t max_connections = 8,
              std::shared_ptr<Metrics> metrics = nullptr);

    // Runs `f(RedisConnection&)` on a pooled connection; a connection that failed is dropped.
    // A connection that sat idle while Redis restarted fails at once, before anything ran:
    // then `f` runs once more on a new one. Not after a time-out, when it may have run.
    template <class F>
    auto with(F&& f) {
        try {
            return with_retry(f);
        } catch (const RedisError& e) {
            if (metrics_) metrics_->redis_failed(dynamic_cast<const RedisTimeout*>(&e) != nullptr);
            throw;
        }
    }
    Reply command(const std::vector<std::string_view>& args);

    const RedisEndpoint& endpoint() const { return endpoint_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

private:
    template <class F>
    auto with_retry(F& f) {
        for (int attempt = 0;; ++attempt) {
            bool reused = false;
            auto c = acquire(&reused);
            struct Back {
                RedisPool& pool;
                std::unique_ptr<RedisConnection>& c;
                ~Back() { pool.release(std::move(c)); }
            } back{*this, c};
            try {
                return f(*c);
            } catch (const RedisError&) {
                if (!reused || c->timed_out() || attempt > 0) throw;
            }
        }
    }
    std::unique_ptr<RedisConnection> acquire(bool* reused);
    void release(std::unique_ptr<RedisConnection> c);

    const RedisEndpoint endpoint_;
    const std::chrono::milliseconds timeout_;
    const std::size_t max_;
    const std::shared_ptr<Metrics> metrics_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<RedisConnection>> idle_;
    std::size_t open_ = 0;  // idle and in use
};

}  // namespace tovrel::cluster
