#pragma once
// The device service's JSON endpoints (core/wire/service_endpoints.hpp),
// apart from HTTP itself: the network layer hands in method, target and body
// and sends back what this returns.
#include "server/base/log.hpp"
#include "server/base/metrics.hpp"
#include "server/limits/rate_limits.hpp"
#include "server/registry/device_registry.hpp"
#include "server/service/ticket_book.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

struct ApiResponse {
    int status = 200;
    std::string body;     // JSON
    int retry_after = 0;  // seconds, for 429
    // The caller proved who it is (a login or ticket with a valid token, or a new registration).
    bool authenticated = false;
};

class ServiceApi {
public:
    static constexpr std::size_t max_text_length = 256;  // name, os

    // Every limit is per client address (an IPv4 address or an IPv6 /64); burst 0: no limit.
    ServiceApi(DeviceRegistry& registry, Tickets& tickets, const Clock& clock, RateLimit register_per_address,
               std::string relay_url, LogSink log, RateLimit login_per_address = {}, RateLimit ticket_per_address = {},
               std::shared_ptr<Metrics> metrics = nullptr, const LimiterFactory& limiters = nullptr);

    ApiResponse handle(std::string_view method, std::string_view target, std::string_view body,
                       const std::string& address);

    void sweep() {
        register_limiter_.limiter->sweep();
        login_limiter_.limiter->sweep();
        ticket_limiter_.limiter->sweep();
    }
    const std::string& relay_url() const { return relay_url_; }

private:
    DeviceRegistry& registry_;
    Tickets& tickets_;
    struct Limited {
        std::unique_ptr<AddressLimiter> limiter;
        std::chrono::seconds refill;  // Retry-After when refused
        Limited(const Clock& clock, RateLimit limit, const char* name, const LimiterFactory& make);
    };
    // An answer when `address` has used up `what`'s limit; nothing while it may go on.
    std::optional<ApiResponse> over_limit(Limited& limit, const std::string& address, const char* what, Refusal reason);

    using Json = nlohmann::ordered_json;
    ApiResponse register_device(const Json& request, const std::string& address);
    ApiResponse login(const Json& request, const std::string& address);
    ApiResponse issue_ticket(const Json& request, const std::string& address);

    // A device's word for who it is: its ID and whether its token is right, or the answer
    // that ends the request before the registry is asked (bad members, over `limit`).
    struct Claim {
        std::string device_id;
        bool valid = false;
        std::optional<ApiResponse> refused;
    };
    Claim claim(const Json& request, const std::string& address, Limited& limit, const char* what, Refusal reason);

    Limited register_limiter_;
    Limited login_limiter_;
    Limited ticket_limiter_;
    const std::string relay_url_;
    LogSink log_;
    std::shared_ptr<Metrics> metrics_;
};

}  // namespace tovrel
