#pragma once
// One libpq connection whose every wait has a deadline: connecting, sending and waiting for
// an answer give up after their time-outs instead of holding a network thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct pg_conn;
struct pg_result;

namespace tovrel {

struct PostgresTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds statement{5000};  // the server's statement_timeout; answers wait a second more
};

// A result of a command that succeeded; values are in binary format.
class PgResult {
public:
    explicit PgResult(pg_result* r);
    ~PgResult();
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&&) = delete;

    int rows() const;
    long long affected_rows() const;
    std::string_view bytes(int row, int column) const;
    std::int64_t int64(int row, int column) const;  // an int8 (bigint) column
    std::int32_t int32(int row, int column) const;  // an int4 (integer) column

private:
    pg_result* r_;
};

// Binary parameters; the bytes must outlive the call.
using PgParams = std::span<const std::string_view>;

// A big-endian int8 parameter.
struct PgInt64 {
    explicit PgInt64(std::int64_t v);
    std::string_view bytes() const { return {data, sizeof data}; }
    char data[8];
};

class PgConnection {
public:
    // Connects to `url` (libpq's URL or key=value string); throws RegistryUnavailable
    // when the server cannot be reached in time.
    PgConnection(const std::string& url, PostgresTimeouts timeouts);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // A statement without parameters.
    PgResult exec(const char* sql);
    // A statement with binary parameters, prepared for this call only.
    PgResult exec(const char* sql, PgParams params);
    // Named statements, prepared once per connection. `types` are the parameters' type OIDs.
    void prepare(const char* name, const char* sql, std::span<const unsigned> types);
    PgResult run(const char* name, PgParams params);

    // The connection is lost or in an unknown state; it must not be used again.
    bool broken() const { return broken_; }

private:
    void start_call();
    void send_done(int sent);
    PgResult await_result();
    void wait_socket(bool for_writing);
    [[noreturn]] void lost(const std::string& what);

    pg_conn* conn_ = nullptr;
    PostgresTimeouts timeouts_;
    std::chrono::steady_clock::time_point deadline_;
    bool broken_ = false;
};

// PostgreSQL type OIDs of the parameters used here.
constexpr unsigned pg_int8 = 20;
constexpr unsigned pg_bytea = 17;

}  // namespace tovrel
