#include "server/registry/device_registry.hpp"

#include "server/registry/postgres_device_registry.hpp"
#include "server/registry/registry_url.hpp"
#include "server/registry/sqlite_device_registry.hpp"

#include <algorithm>
#include <thread>

namespace tovrel {

bool is_device_id(std::string_view text) {
    if (text.size() != 9 || text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::unique_ptr<DeviceRegistry> open_device_registry(const std::string& url, const std::filesystem::path& file,
                                                     unsigned threads, const LogSink& log) {
    if (url.empty()) return std::make_unique<SqliteDeviceRegistry>(file);
    if (!is_postgres_url(url))
        throw std::invalid_argument("the device registry must be a postgres:// or postgresql:// URL, not " +
                                    url_without_password(url));
    // A connection per network thread, so that none waits for another; a few at most, since
    // every node of a service holds its own.
    PostgresDeviceRegistry::Options options;
    options.connections = std::clamp(threads ? threads : std::thread::hardware_concurrency(), 1u, 16u);
    auto registry = std::make_unique<PostgresDeviceRegistry>(url, options);
    if (log) log("devices kept in PostgreSQL at " + registry->shown_url());
    return registry;
}

}  // namespace tovrel
