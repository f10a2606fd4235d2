#pragma once
// The device registry in PostgreSQL, which several servers (the nodes of one service) share.
// A small pool of connections serves the network threads; a connection found lost is
// replaced and the call tried once more; a database that cannot be reached raises
// RegistryUnavailable within the time-outs.
#include "server/registry/device_registry.hpp"
#include "server/registry/postgres_connection.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovrel {

class PostgresDeviceRegistry final : public DeviceRegistry {
public:
    // The schema this build writes; older databases are migrated on open, newer ones refused.
    static constexpr int schema_version = 1;

    struct Options {
        unsigned connections = 4;  // at most this many open at once
        PostgresTimeouts timeouts{};
        std::chrono::milliseconds pool_wait{5000};  // for a free connection when all are busy
    };

    // Connects and creates or migrates the schema; throws when either fails.
    explicit PostgresDeviceRegistry(std::string url, Options options);
    explicit PostgresDeviceRegistry(std::string url) : PostgresDeviceRegistry(std::move(url), Options{}) {}
    ~PostgresDeviceRegistry() override;

    Registration register_device(std::string_view name, std::string_view os) override;
    bool verify(std::string_view device_id, std::string_view token) override;
    std::optional<DeviceRecord> find(std::string_view device_id) override;
    long long count() override;

    const std::string& shown_url() const { return shown_url_; }  // without its password

private:
    class Lease;
    std::unique_ptr<PgConnection> connect();
    void migrate(PgConnection& c);
    template <class F>
    auto with_connection(F&& f);

    const std::string url_;
    const std::string shown_url_;
    const Options options_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    unsigned open_ = 0;
};

}  // namespace tovrel
