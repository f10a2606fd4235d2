#include "server/registry/sqlite_device_registry.hpp"

#include "server/base/secrets.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tovrel {
namespace {

// One entry per schema version: migrations[i] takes a file from version i to i + 1.
constexpr const char* migrations[] = {
    "CREATE TABLE devices ("
    "  device_id  INTEGER PRIMARY KEY,"
    "  token_hash BLOB NOT NULL,"
    "  name       TEXT NOT NULL,"
    "  os         TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL)",
};
static_assert(std::size(migrations) == SqliteDeviceRegistry::schema_version);

// Resets a statement when the call using it ends, however it ends.
struct StatementUse {
    sqlite3_stmt* s;
    ~StatementUse() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

}  // namespace

SqliteDeviceRegistry::SqliteDeviceRegistry(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the device database " + file.string() + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        migrate();
        insert_ = prepare(
            "INSERT INTO devices (device_id, token_hash, name, os, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        select_hash_ = prepare("SELECT token_hash FROM devices WHERE device_id = ?1");
        select_device_ = prepare("SELECT device_id, name, os FROM devices WHERE device_id = ?1");
        count_ = prepare("SELECT count(*) FROM devices");
    } catch (...) {
        close();
        throw;
    }
}

SqliteDeviceRegistry::~SqliteDeviceRegistry() { close(); }

void SqliteDeviceRegistry::close() {
    for (sqlite3_stmt** s : {&insert_, &select_hash_, &select_device_, &count_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void SqliteDeviceRegistry::fail(const char* what) {
    throw std::runtime_error(std::string("device database: ") + what + ": " + sqlite3_errmsg(db_));
}

void SqliteDeviceRegistry::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

sqlite3_stmt* SqliteDeviceRegistry::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail("prepare");
    return s;
}

void SqliteDeviceRegistry::migrate() {
    exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* s = prepare("PRAGMA user_version");
        int version = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        if (version < 0) fail("reading the schema version");
        if (version > schema_version)
            throw std::runtime_error("the device database was written by a newer tovrel-server (schema " +
                                     std::to_string(version) + ")");
        for (int v = version; v < schema_version; ++v) exec(migrations[v]);
        if (version != schema_version) exec(("PRAGMA user_version = " + std::to_string(schema_version)).c_str());
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Registration SqliteDeviceRegistry::register_device(std::string_view name, std::string_view os) {
    Registration r;
    r.token = random_hex(32);
    const Sha256 hash = sha256(r.token);
    const auto created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    // A clash with an existing ID is rare (nine digits); draw again when it happens.
    for (int attempt = 0; attempt < 20; ++attempt) {
        r.device_id = random_device_id();
        StatementUse use{insert_};
        sqlite3_bind_int64(insert_, 1, std::stoll(r.device_id));
        sqlite3_bind_blob(insert_, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
        bind_text(insert_, 3, name);
        bind_text(insert_, 4, os);
        sqlite3_bind_int64(insert_, 5, created);
        int rc = sqlite3_step(insert_);
        if (rc == SQLITE_DONE) return r;
        if (rc != SQLITE_CONSTRAINT) fail("insert");
    }
    throw std::runtime_error("device database: no free device ID found");
}

bool SqliteDeviceRegistry::verify(std::string_view device_id, std::string_view token) {
    const Sha256 presented = sha256(token);
    if (!is_device_id(device_id)) return false;
    std::lock_guard lock(mutex_);
    StatementUse use{select_hash_};
    sqlite3_bind_int64(select_hash_, 1, std::stoll(std::string(device_id)));
    int rc = sqlite3_step(select_hash_);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) fail("select");
    Sha256 stored{};
    if (sqlite3_column_bytes(select_hash_, 0) != static_cast<int>(stored.size())) return false;
    std::memcpy(stored.data(), sqlite3_column_blob(select_hash_, 0), stored.size());
    return constant_time_equal(stored, presented);
}

std::optional<DeviceRecord> SqliteDeviceRegistry::find(std::string_view device_id) {
    if (!is_device_id(device_id)) return std::nullopt;
    std::lock_guard lock(mutex_);
    StatementUse use{select_device_};
    sqlite3_bind_int64(select_device_, 1, std::stoll(std::string(device_id)));
    int rc = sqlite3_step(select_device_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("select");
    return DeviceRecord{std::to_string(sqlite3_column_int64(select_device_, 0)), column_text(select_device_, 1),
                        column_text(select_device_, 2)};
}

long long SqliteDeviceRegistry::count() {
    std::lock_guard lock(mutex_);
    StatementUse use{count_};
    if (sqlite3_step(count_) != SQLITE_ROW) fail("count");
    return sqlite3_column_int64(count_, 0);
}

}  // namespace tovrel
