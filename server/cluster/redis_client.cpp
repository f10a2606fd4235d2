/*
 * Wraps hiredis in owning types and shares connections through a pool. A command is first appended
 * to the connection's output buffer, then sent and answered when its reply is read. Any failure
 * marks the connection broken for good, since later replies could no longer be matched to their
 * commands, and release() then drops it instead of keeping it idle. The pool's mutex is held only
 * for its bookkeeping, not while connecting or running a command.
 */
#include "server/cluster/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <sys/socket.h>

#include <cerrno>

namespace tovrel::cluster {
namespace {

// Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds t) {
    return {static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
}

}  // namespace

Reply::~Reply() {
    // Null after a move, when the other Reply owns the object.
    if (r_) freeReplyObject(r_);
}
bool Reply::nil() const { return r_->type == REDIS_REPLY_NIL; }
bool Reply::error() const { return r_->type == REDIS_REPLY_ERROR; }
std::string_view Reply::text() const { return text_of(r_); }
// Another type reads as 0, so a caller that must tell an error from a zero has to ask error()
// first.
long long Reply::integer() const { return r_->type == REDIS_REPLY_INTEGER ? r_->integer : 0; }
std::size_t Reply::size() const { return r_->type == REDIS_REPLY_ARRAY ? r_->elements : 0; }
// Not checked: i must be below size(), which is 0 for anything but an array.
const redisReply* Reply::at(std::size_t i) const { return r_->element[i]; }

std::string_view text_of(const redisReply* r) {
    if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
        return {r->str, r->len};
    return {};
}

RedisConnection::RedisConnection(const RedisEndpoint& e, std::chrono::milliseconds timeout) {
    c_ = redisConnectWithTimeout(e.host.c_str(), e.port, to_timeval(timeout));
    if (!c_ || c_->err) {
        // Copied before redisFree, because errstr lives inside the context.
        const std::string why = c_ ? c_->errstr : "out of memory";
        if (c_) redisFree(c_);
        c_ = nullptr;
        throw RedisError("cannot reach Redis at " + e.shown() + ": " + why);
    }
    redisSetTimeout(c_, to_timeval(timeout));
    // A subscriber later reads without a time bound; keep-alive probes let the system notice a
    // peer that vanished silently.
    redisEnableKeepAlive(c_);
    if (!e.password.empty()) {
        Reply r = e.user.empty() ? command({"AUTH", e.password}) : command({"AUTH", e.user, e.password});
        if (r.error()) throw RedisError("Redis at " + e.shown() + " refused the password");
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (e.db != 0) {
        const std::string db = std::to_string(e.db);
        if (command({"SELECT", db}).error()) throw RedisError("Redis at " + e.shown() + " has no database " + db);
    }
}

RedisConnection::~RedisConnection() {
    if (c_) redisFree(c_);
}

void RedisConnection::append(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (auto a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    // Passing the lengths lets arguments hold spaces, newlines or zero bytes. This only fills the
    // output buffer; redisGetReply sends it.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
        broken_ = true;
        throw RedisError(std::string("Redis: ") + c_->errstr);
    }
}

Reply RedisConnection::read() {
    void* r = nullptr;
    if (broken_ || redisGetReply(c_, &r) != REDIS_OK || !r) {
        broken_ = true;
        // An expired socket timeout shows as an I/O error with EAGAIN or EWOULDBLOCK. Callers rely
        // on the difference: after a time-out they must not repeat the command.
        timed_out_ = c_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (timed_out_) throw RedisTimeout(std::string("Redis: ") + c_->errstr);
        throw RedisError(std::string("Redis: ") + (c_->err ? c_->errstr : "connection lost"));
    }
    return Reply(static_cast<redisReply*>(r));
}

Reply RedisConnection::command(const std::vector<std::string_view>& args) {
    append(args);
    return read();
}

std::vector<Reply> RedisConnection::pipeline(const std::vector<std::vector<std::string_view>>& commands) {
    // Everything is appended before the first read, so the batch costs about one round trip, not
    // one per command.
    for (const auto& c : commands) append(c);
    std::vector<Reply> out;
    out.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) out.push_back(read());
    return out;
}

Reply RedisConnection::read_without_timeout() {
    // A zero timeval means no limit, and it stays set on this connection.
    redisSetTimeout(c_, timeval{0, 0});
    return read();
}

void RedisConnection::shut_down() {
    // Shuts the socket down without closing it: the blocked read returns, while the descriptor
    // stays valid for its owner to free.
    if (c_) ::shutdown(c_->fd, SHUT_RDWR);
}

RedisPool::RedisPool(RedisEndpoint endpoint, std::chrono::milliseconds timeout, std::size_t max_connections,
                     std::shared_ptr<Metrics> metrics)
    : endpoint_(std::move(endpoint)), timeout_(timeout), max_(max_connections), metrics_(std::move(metrics)) {}

Reply RedisPool::command(const std::vector<std::string_view>& args) {
    return with([&](RedisConnection& c) { return c.command(args); });
}

std::unique_ptr<RedisConnection> RedisPool::acquire(bool* reused) {
    {
        std::unique_lock lock(mutex_);
        // Waiting for a free connection is bounded too, by the same timeout as a call.
        if (!freed_.wait_for(lock, timeout_, [&] { return !idle_.empty() || open_ < max_; }))
            throw RedisTimeout("Redis: every connection busy");
        *reused = !idle_.empty();
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        // The place is counted before the lock is released, so callers connecting at the same time
        // cannot together exceed max_.
        ++open_;
    }
    try {
        return std::make_unique<RedisConnection>(endpoint_, timeout_);
    } catch (...) {
        // The connection never came to be: its place goes back and one waiter may try.
        std::lock_guard lock(mutex_);
        --open_;
        freed_.notify_one();
        throw;
    }
}

void RedisPool::release(std::unique_ptr<RedisConnection> c) {
    std::lock_guard lock(mutex_);
    // An idle connection still counts in open_, so only a dropped one lowers it. Either way one
    // waiter can go on.
    if (c && !c->broken())
        idle_.push_back(std::move(c));
    else
        --open_;
    freed_.notify_one();
}

}  // namespace tovrel::cluster
