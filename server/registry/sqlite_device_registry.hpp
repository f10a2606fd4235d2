#pragma once
// The device registry in an SQLite file: the embedded default of a single server.
#include "server/registry/device_registry.hpp"

#include <filesystem>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace tovrel {

class SqliteDeviceRegistry final : public DeviceRegistry {
public:
    // The schema this build writes; older files are migrated on open, newer ones refused.
    static constexpr int schema_version = 1;

    // Opens the file, creating it and its tables on first use.
    explicit SqliteDeviceRegistry(const std::filesystem::path& file);
    ~SqliteDeviceRegistry() override;
    SqliteDeviceRegistry(const SqliteDeviceRegistry&) = delete;
    SqliteDeviceRegistry& operator=(const SqliteDeviceRegistry&) = delete;

    Registration register_device(std::string_view name, std::string_view os) override;
    bool verify(std::string_view device_id, std::string_view token) override;
    std::optional<DeviceRecord> find(std::string_view device_id) override;
    long long count() override;

private:
    void migrate();
    void close();
    void exec(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const char* what);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_hash_ = nullptr;
    sqlite3_stmt* select_device_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
};

}  // namespace tovrel
