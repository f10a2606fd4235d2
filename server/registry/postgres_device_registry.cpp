#include "server/registry/postgres_device_registry.hpp"

#include "server/base/secrets.hpp"
#include "server/registry/registry_url.hpp"

#include <cstring>
#include <vector>

namespace tovrel {
namespace {

// Held while the schema is created or migrated, so that nodes starting at once take turns.
constexpr std::int64_t schema_lock_key = 0x746f7672656c0001;  // "tovrel" and 1

// One entry per schema version: migrations[i] takes a database from version i to i + 1.
// name and os are bytes: a device's texts are kept exactly as sent, NUL included.
constexpr const char* migrations[] = {
    "CREATE TABLE devices ("
    "  device_id  bigint PRIMARY KEY,"
    "  token_hash bytea NOT NULL,"
    "  name       bytea NOT NULL,"
    "  os         bytea NOT NULL,"
    "  created_at bigint NOT NULL)",
};
static_assert(std::size(migrations) == PostgresDeviceRegistry::schema_version);

struct Statement {
    const char* name;
    const char* sql;
    std::vector<unsigned> types;
};

// Prepared on every connection once the schema is in place.
const Statement statements[] = {
    {"insert_device",
     "INSERT INTO devices (device_id, token_hash, name, os, created_at) VALUES ($1, $2, $3, $4, $5) "
     "ON CONFLICT (device_id) DO NOTHING",
     {pg_int8, pg_bytea, pg_bytea, pg_bytea, pg_int8}},
    {"select_hash", "SELECT token_hash FROM devices WHERE device_id = $1", {pg_int8}},
    {"select_device", "SELECT device_id, name, os FROM devices WHERE device_id = $1", {pg_int8}},
    {"count_devices", "SELECT count(*) FROM devices", {}},
};

std::string_view bytes_of(const Sha256& hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

}  // namespace

// A connection taken from the pool for one call: an idle one, or a new one while fewer than
// the maximum are open. A broken one is not returned, and takes the idle ones with it: they
// most likely went down together (a restart of the database).
class PostgresDeviceRegistry::Lease {
public:
    explicit Lease(PostgresDeviceRegistry& owner) : owner_(owner) {
        std::unique_lock lock(owner_.mutex_);
        const bool free = owner_.released_.wait_for(lock, owner_.options_.pool_wait, [&] {
            return !owner_.idle_.empty() || owner_.open_ < owner_.options_.connections;
        });
        if (!free)
            throw RegistryUnavailable("device database unavailable: all " +
                                      std::to_string(owner_.options_.connections) + " connections stayed busy");
        if (!owner_.idle_.empty()) {
            connection_ = std::move(owner_.idle_.back());
            owner_.idle_.pop_back();
            reused_ = true;
            return;
        }
        ++owner_.open_;
        lock.unlock();
        try {
            connection_ = owner_.connect();
        } catch (...) {
            lock.lock();
            --owner_.open_;
            owner_.released_.notify_one();
            throw;
        }
    }

    ~Lease() {
        std::lock_guard lock(owner_.mutex_);
        if (connection_->broken()) {
            owner_.open_ -= 1 + static_cast<unsigned>(owner_.idle_.size());
            owner_.idle_.clear();
            owner_.released_.notify_all();
        } else {
            owner_.idle_.push_back(std::move(connection_));
            owner_.released_.notify_one();
        }
    }

    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    PgConnection& operator*() { return *connection_; }
    bool reused() const { return reused_; }

private:
    PostgresDeviceRegistry& owner_;
    std::unique_ptr<PgConnection> connection_;
    bool reused_ = false;
};

PostgresDeviceRegistry::PostgresDeviceRegistry(std::string url, Options options)
    : url_(std::move(url)), shown_url_(url_without_password(url_)), options_(options) {
    if (options_.connections == 0) throw std::invalid_argument("the device database needs at least one connection");
    try {
        PgConnection c(url_, options_.timeouts);
        migrate(c);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot open the device database " + shown_url_ + ": " + e.what());
    }
}

PostgresDeviceRegistry::~PostgresDeviceRegistry() = default;

std::unique_ptr<PgConnection> PostgresDeviceRegistry::connect() {
    auto c = std::make_unique<PgConnection>(url_, options_.timeouts);
    for (const Statement& s : statements) c->prepare(s.name, s.sql, s.types);
    return c;
}

void PostgresDeviceRegistry::migrate(PgConnection& c) {
    c.exec("BEGIN");
    try {
        const PgInt64 key(schema_lock_key);
        const std::string_view key_param[] = {key.bytes()};
        c.exec("SELECT pg_advisory_xact_lock($1)", key_param);
        c.exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        const PgResult found = c.exec("SELECT version FROM schema_version");
        if (found.rows() > 1) throw std::runtime_error("the table schema_version has more than one row");
        const int version = found.rows() ? found.int32(0, 0) : 0;
        if (version > schema_version || version < 0)
            throw std::runtime_error("the device database was written by a newer tovrel-server (schema " +
                                     std::to_string(version) + "; this one knows up to " +
                                     std::to_string(schema_version) + ")");
        for (int v = version; v < schema_version; ++v) c.exec(migrations[v]);
        if (version != schema_version) {
            const PgInt64 now(schema_version);
            const std::string_view version_param[] = {now.bytes()};
            c.exec("DELETE FROM schema_version");
            c.exec("INSERT INTO schema_version (version) VALUES ($1::bigint)", version_param);
        }
        c.exec("COMMIT");
    } catch (...) {
        if (!c.broken()) {
            try {
                c.exec("ROLLBACK");
            } catch (const std::exception&) {  // the first failure is the one worth reporting
            }
        }
        throw;
    }
}

template <class F>
auto PostgresDeviceRegistry::with_connection(F&& f) {
    for (int attempt = 0;; ++attempt) {
        Lease c(*this);
        try {
            return f(*c);
        } catch (const RegistryUnavailable&) {
            // A pooled connection may have died since its last use; one more try on a new one.
            if (attempt > 0 || !c.reused() || !(*c).broken()) throw;
        }
    }
}

Registration PostgresDeviceRegistry::register_device(std::string_view name, std::string_view os) {
    Registration r;
    r.token = random_hex(32);
    const Sha256 hash = sha256(r.token);
    const PgInt64 created(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // A clash with an existing ID is rare (nine digits), also between nodes: the primary
    // key decides, and the loser draws again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        r.device_id = random_device_id();
        const PgInt64 id(std::stoll(r.device_id));
        const std::string_view params[] = {id.bytes(), bytes_of(hash), name, os, created.bytes()};
        if (with_connection([&](PgConnection& c) { return c.run("insert_device", params).affected_rows() == 1; }))
            return r;
    }
    throw std::runtime_error("device database: no free device ID found");
}

bool PostgresDeviceRegistry::verify(std::string_view device_id, std::string_view token) {
    const Sha256 presented = sha256(token);
    if (!is_device_id(device_id)) return false;
    const PgInt64 id(std::stoll(std::string(device_id)));
    const std::string_view params[] = {id.bytes()};
    return with_connection([&](PgConnection& c) {
        const PgResult found = c.run("select_hash", params);
        if (found.rows() == 0) return false;
        const std::string_view stored_bytes = found.bytes(0, 0);
        Sha256 stored{};
        if (stored_bytes.size() != stored.size()) return false;
        std::memcpy(stored.data(), stored_bytes.data(), stored.size());
        return constant_time_equal(stored, presented);
    });
}

std::optional<DeviceRecord> PostgresDeviceRegistry::find(std::string_view device_id) {
    if (!is_device_id(device_id)) return std::nullopt;
    const PgInt64 id(std::stoll(std::string(device_id)));
    const std::string_view params[] = {id.bytes()};
    return with_connection([&](PgConnection& c) -> std::optional<DeviceRecord> {
        const PgResult found = c.run("select_device", params);
        if (found.rows() == 0) return std::nullopt;
        return DeviceRecord{std::to_string(found.int64(0, 0)), std::string(found.bytes(0, 1)),
                            std::string(found.bytes(0, 2))};
    });
}

long long PostgresDeviceRegistry::count() {
    return with_connection([](PgConnection& c) { return c.run("count_devices", {}).int64(0, 0); });
}

}  // namespace tovrel
