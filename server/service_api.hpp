#pragma once
// The device service's JSON endpoints (core/protocol/service_endpoints.hpp),
// apart from HTTP itself: the network layer hands in method, target and body
// and sends back what this returns.
#include "device_registry.hpp"
#include "log.hpp"
#include "rate_limits.hpp"
#include "ticket_book.hpp"

#include <string>
#include <string_view>

namespace tovrel {

struct ApiResponse {
    int status = 200;
    std::string body;     // JSON
    int retry_after = 0;  // seconds, for 429
};

class ServiceApi {
public:
    static constexpr std::size_t max_text_length = 256;  // name, os

    ServiceApi(DeviceRegistry& registry, TicketBook& tickets, const Clock& clock, RateLimit register_per_address,
               std::string relay_url, LogSink log);

    ApiResponse handle(std::string_view method, std::string_view target, std::string_view body,
                       const std::string& address);

    void sweep() { register_limiter_.sweep(); }
    const std::string& relay_url() const { return relay_url_; }

private:
    DeviceRegistry& registry_;
    TicketBook& tickets_;
    RateLimiter register_limiter_;
    const std::string relay_url_;
    LogSink log_;
    std::chrono::seconds register_refill_;
};

}  // namespace tovrel
