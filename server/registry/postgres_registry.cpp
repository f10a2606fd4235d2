#include "server/registry/device_registry.hpp"
#include "server/registry/postgres_device_registry.hpp"

#include <algorithm>
#include <thread>

namespace tovrel {

std::unique_ptr<DeviceRegistry> open_postgres_registry(const std::string& url, unsigned threads, const LogSink& log) {
    // A connection per network thread, so that none waits for another; a few at most, since
    // every node of a service holds its own.
    PostgresDeviceRegistry::Options options;
    options.connections = std::clamp(threads ? threads : std::thread::hardware_concurrency(), 1u, 16u);
    auto registry = std::make_unique<PostgresDeviceRegistry>(url, options);
    if (log) log("devices kept in PostgreSQL at " + registry->shown_url());
    return registry;
}

bool postgres_registry_built() { return true; }

}  // namespace tovrel
