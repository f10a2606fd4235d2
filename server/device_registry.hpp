#pragma once
// The devices the service has registered, kept in an SQLite file. Tokens are
// stored only as SHA-256 hashes. Safe to use from several threads.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tovrel {

struct Registration {
    std::string device_id;
    std::string token;  // handed out once; only its hash is kept
};

struct DeviceRecord {
    std::string device_id;
    std::string name;
    std::string os;
};

class DeviceRegistry {
public:
    // The schema this build writes; older files are migrated on open, newer ones refused.
    static constexpr int schema_version = 1;

    // Opens the file, creating it and its tables on first use.
    explicit DeviceRegistry(const std::filesystem::path& file);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    Registration register_device(std::string_view name, std::string_view os);

    // True when the device exists and `token` is its token.
    bool verify(std::string_view device_id, std::string_view token);

    std::optional<DeviceRecord> find(std::string_view device_id);
    long long count();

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

// True for nine decimal digits not starting with 0.
bool is_device_id(std::string_view text);

}  // namespace tovrel
