/*
 * Runs statements on one PostgreSQL connection through libpq's non-blocking calls, so that a
 * deadline bounds the waits on the socket. exec(), prepare() and run() share one path:
 * start_call() sets the deadline, send_done() flushes the request, await_result() collects the
 * answer. A lost connection marks the object broken for good, while an error reported by the
 * server leaves it usable. Parameters and results travel in binary.
 */
#include "server/registry/postgres_connection.hpp"

#include "server/registry/device_registry.hpp"
#include "server/registry/registry_url.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tovrel {
namespace {

using Clock = std::chrono::steady_clock;
using ResultPtr = std::unique_ptr<pg_result, decltype(&PQclear)>;

// The first line of a libpq message, which ends its messages with a newline.
std::string first_line(const char* message) {
    std::string text = message ? message : "";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "no reason given" : text;
}

// Connection failures, shutdowns, time-outs and exhausted resources pass; the rest is a fault.
bool is_transient(const char* sqlstate) {
    if (!sqlstate) return true;  // raised by libpq itself: the connection
    // 57014 is a cancelled statement, as after statement_timeout; 40001 and 40P01 are a
    // serialization failure and a deadlock, where a retry can succeed.
    const std::string_view s(sqlstate);
    return s.starts_with("08") || s.starts_with("53") || s.starts_with("57P") || s == "57014" || s == "40001" ||
           s == "40P01";
}

// libpq's arrays for binary parameters. An empty value still gets a pointer: a null one
// would mean SQL NULL.
struct ParamArrays {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    // Format 1 marks each parameter as binary. The pointers are borrowed, so the caller's bytes
    // must live until the request is handed to libpq.
    explicit ParamArrays(PgParams params) : formats(params.size(), 1) {
        for (auto p : params) {
            values.push_back(p.empty() ? "" : p.data());
            lengths.push_back(static_cast<int>(p.size()));
        }
    }
    int count() const { return static_cast<int>(values.size()); }
};

}  // namespace

PgResult::PgResult(pg_result* r) : r_(r) {}
PgResult::~PgResult() { PQclear(r_); }
// The source is left null, which PQclear ignores, so the result is freed once.
PgResult::PgResult(PgResult&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }

int PgResult::rows() const { return PQntuples(r_); }

long long PgResult::affected_rows() const {
    const char* n = PQcmdTuples(r_);
    // libpq gives an empty string for commands that have no row count.
    return n && *n ? std::stoll(n) : 0;
}

// The view points into the result and is valid only while this PgResult holds it.
std::string_view PgResult::bytes(int row, int column) const {
    return {PQgetvalue(r_, row, column), static_cast<std::size_t>(PQgetlength(r_, row, column))};
}

std::int64_t PgResult::int64(int row, int column) const {
    const std::string_view b = bytes(row, column);
    // Also catches SQL NULL, whose length is 0.
    if (b.size() != 8) throw std::runtime_error("device database: a bigint column of unexpected size");
    std::uint64_t v = 0;
    // Binary integers arrive with the high byte first: final bytes 1 and 2 give 258. Without the
    // unsigned cast a byte above 127 would be sign-extended over the higher bits.
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(v);
}

std::int32_t PgResult::int32(int row, int column) const {
    const std::string_view b = bytes(row, column);
    if (b.size() != 4) throw std::runtime_error("device database: an integer column of unexpected size");
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return static_cast<std::int32_t>(v);
}

PgInt64::PgInt64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    // The reverse of int64(): the lowest byte goes last, so 258 ends in 1, 2.
    for (int i = 7; i >= 0; --i, u >>= 8) data[i] = static_cast<char>(u & 0xff);
}

PgConnection::PgConnection(const std::string& url, PostgresTimeouts timeouts) : timeouts_(timeouts) {
    // Rounded up to at least one second, because libpq takes 0 as no limit.
    const auto connect_seconds = std::to_string(
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeouts.connect).count()));
    // Ours come first: what the URL says (dbname is expanded from it) overrides them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {connect_seconds.c_str(), "tovrel-server", url.c_str(), nullptr};
    conn_ = PQconnectStartParams(keys, values, 1);
    if (!conn_) throw RegistryUnavailable("device database: out of memory");
    try {
        deadline_ = Clock::now() + timeouts.connect;
        if (PQstatus(conn_) == CONNECTION_BAD) lost(hide_passwords(first_line(PQerrorMessage(conn_)), url));
        // libpq wants the first wait to be for writing, as if PQconnectPoll had just asked for it.
        // One deadline covers all the rounds.
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;
             state = PQconnectPoll(conn_)) {
            if (state == PGRES_POLLING_FAILED) lost(hide_passwords(first_line(PQerrorMessage(conn_)), url));
            wait_socket(state == PGRES_POLLING_WRITING);
        }
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
        if (PQsetnonblocking(conn_, 1) != 0) lost("cannot switch the connection to non-blocking");
        // A server that stops answering is the client's deadline's business; one that works
        // on a statement too long ends it itself.
        const std::string statement_ms = std::to_string(timeouts.statement.count());
        const std::string_view timeout_param[] = {statement_ms};
        // A call rather than SET, which takes no parameters; false keeps the setting for the whole
        // session, not just this transaction.
        exec("SELECT set_config('statement_timeout', $1, false)", timeout_param);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        PQfinish(conn_);
        throw;
    }
}

PgConnection::~PgConnection() { PQfinish(conn_); }

void PgConnection::lost(const std::string& what) {
    // Later calls then fail in start_call() and cannot read what is left of an abandoned answer.
    broken_ = true;
    throw RegistryUnavailable("device database unavailable: " + what);
}

void PgConnection::wait_socket(bool for_writing) {
    for (;;) {
        // Rounding up keeps a last fraction of a millisecond from counting as expired. Time is
        // measured anew each round, so an interrupted poll does not extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) lost("no answer in time");
        // The socket is asked for each time because libpq may change it while connecting.
        pollfd p{PQsocket(conn_), static_cast<short>(for_writing ? POLLOUT | POLLIN : POLLIN), 0};
        if (p.fd < 0) lost("no connection");
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) lost(std::string("poll: ") + std::strerror(errno));
    }
}

void PgConnection::send_done(int sent) {
    if (!sent) lost(first_line(PQerrorMessage(conn_)));
    for (int rc; (rc = PQflush(conn_)) != 0;) {
        if (rc < 0) lost(first_line(PQerrorMessage(conn_)));
        wait_socket(true);
        // Input is read while sending: a server blocked on its own output might otherwise stop
        // reading ours, and both sides would wait.
        if (!PQconsumeInput(conn_)) lost(first_line(PQerrorMessage(conn_)));
    }
}

PgResult PgConnection::await_result() {
    ResultPtr answer(nullptr, PQclear), failure(nullptr, PQclear);
    // Results are read until libpq returns null, as it accepts no new command before that. The
    // last success and the first failure are kept, and a failure wins.
    for (;;) {
        // PQgetResult would block while libpq is busy, out of reach of the deadline.
        while (PQisBusy(conn_)) {
            wait_socket(false);
            if (!PQconsumeInput(conn_)) lost(first_line(PQerrorMessage(conn_)));
        }
        ResultPtr r(PQgetResult(conn_), PQclear);
        if (!r) break;
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            answer = std::move(r);
        else if (!failure)
            failure = std::move(r);
    }
    // Checked before the SQLSTATE, so a dead connection is marked broken whatever error came with
    // it.
    if (PQstatus(conn_) == CONNECTION_BAD)
        lost(first_line(failure ? PQresultErrorMessage(failure.get()) : PQerrorMessage(conn_)));
    if (failure) {
        const char* state = PQresultErrorField(failure.get(), PG_DIAG_SQLSTATE);
        const std::string why = first_line(PQresultErrorMessage(failure.get()));
        if (is_transient(state)) throw RegistryUnavailable("device database unavailable: " + why);
        throw std::runtime_error("device database: " + why);
    }
    if (!answer) lost("no answer");
    return PgResult(answer.release());
}

PgResult PgConnection::exec(const char* sql) { return exec(sql, {}); }

void PgConnection::start_call() {
    if (broken_) lost("the connection was lost before");
    // One second beyond the server's own limit, so its time-out error normally arrives first and
    // the connection survives.
    deadline_ = Clock::now() + timeouts_.statement + std::chrono::seconds(1);
}

PgResult PgConnection::exec(const char* sql, PgParams params) {
    start_call();
    const ParamArrays p(params);
    send_done(
        PQsendQueryParams(conn_, sql, p.count(), nullptr, p.values.data(), p.lengths.data(), p.formats.data(), 1));
    return await_result();
}

void PgConnection::prepare(const char* name, const char* sql, std::span<const unsigned> types) {
    start_call();
    send_done(PQsendPrepare(conn_, name, sql, static_cast<int>(types.size()), types.data()));
    // The result holds no rows, but waiting for it raises any error and frees the connection for
    // the next call.
    await_result();
}

PgResult PgConnection::run(const char* name, PgParams params) {
    start_call();
    const ParamArrays p(params);
    // The name must have been prepared on this same connection, since prepared statements belong
    // to one session.
    send_done(PQsendQueryPrepared(conn_, name, p.count(), p.values.data(), p.lengths.data(), p.formats.data(), 1));
    return await_result();
}

}  // namespace tovrel
