#pragma once
// The blocking JSON-over-HTTPS client of the device service, with its retry schedule.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/json.hpp"

namespace tovrel {

using namespace std::chrono_literals;

struct RetryProfile {
    int attempts;
    std::chrono::milliseconds timeout;  // bounds one whole attempt, name lookup to last byte
    std::chrono::milliseconds step;     // after failed attempt i the client waits i * step
};

inline constexpr RetryProfile desktop_profile{4, 8s, 1000ms};
inline constexpr RetryProfile engine_profile{3, 20s, 1500ms};

// "host[:port]" of the device service the client was built for.
std::string default_service_host();

// Throws std::invalid_argument unless `host` is NAME, NAME:PORT, [V6] or [V6]:PORT.
void check_service_host(const std::string& host);

struct ServiceConfig {
    std::string host = default_service_host();
    RetryProfile profile = engine_profile;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// The failure of one attempt; api() raises the last one. status() is the HTTP status
// when the service answered with one (0 otherwise).
class ServiceError : public std::runtime_error {
public:
    explicit ServiceError(const std::string& what, int status = 0) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

class ServiceClient {
public:
    explicit ServiceClient(ServiceConfig config);

    // GET https://<host>/<api base>/<path> when data is empty (truthy() false), else a POST of
    // its JSON text. Returns the parsed answer; after `retries` failed attempts (0: the
    // profile's count), each followed by its wait, throws the last ServiceError.
    // Data that write_json refuses throws std::invalid_argument at once, unretried.
    Json api(std::string_view path, const Json& data = Json::object(), int retries = 0) const;

    const ServiceConfig& config() const { return config_; }

private:
    Json attempt(std::string_view path, const Json& data) const;
    ServiceConfig config_;
};

}  // namespace tovrel
