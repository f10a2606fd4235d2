// A build without libpq: devices in SQLite alone.
#include "server/registry/device_registry.hpp"

#include <stdexcept>

namespace tovrel {

std::unique_ptr<DeviceRegistry> open_postgres_registry(const std::string&, unsigned, const LogSink&) {
    throw std::runtime_error("this build keeps devices in SQLite alone (no --registry)");
}

bool postgres_registry_built() { return false; }

}  // namespace tovrel
