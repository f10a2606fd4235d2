#pragma once
// The devices the service has registered: what every store of them offers. Tokens are
// kept only as SHA-256 hashes. Every implementation is safe to use from several threads.
#include "server/base/log.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The store cannot be reached now (down, restarting, too busy); the same call may succeed
// later, so the service answers 503 instead of 500.
class RegistryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;

    virtual Registration register_device(std::string_view name, std::string_view os) = 0;

    // True when the device exists and `token` is its token.
    virtual bool verify(std::string_view device_id, std::string_view token) = 0;

    virtual std::optional<DeviceRecord> find(std::string_view device_id) = 0;
    virtual long long count() = 0;
};

// PostgreSQL at `url` (postgres:// or postgresql://) when it is set, else the SQLite
// `file`. `threads`: the network threads that call it (0: one per core).
std::unique_ptr<DeviceRegistry> open_device_registry(const std::string& url, const std::filesystem::path& file,
                                                     unsigned threads, const LogSink& log);

// True for nine decimal digits not starting with 0.
bool is_device_id(std::string_view text);

}  // namespace tovrel
