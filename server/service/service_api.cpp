#include "server/service/service_api.hpp"

#include "core/wire/service_endpoints.hpp"
#include "server/base/error_json.hpp"
#include "server/base/message_json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;

ApiResponse error(int status, std::string_view why) { return {status, service_error(why)}; }

ApiResponse ok(const Json& j) { return {200, j.dump()}; }

// The endpoint a request's target names (its query left out), or nothing when it names none.
std::string_view endpoint_of(std::string_view target) {
    if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
    if (!target.starts_with(endpoints::api_base) || !target.substr(endpoints::api_base.size()).starts_with('/'))
        return {};
    const std::string_view path = target.substr(endpoints::api_base.size() + 1);
    if (path != endpoints::register_device && path != endpoints::login && path != endpoints::wss_ticket) return {};
    return path;
}

// The members named, each a string no longer than `max`; nothing when one is missing or wrong.
bool read_strings(const Json& body, std::initializer_list<std::pair<const char*, std::string*>> members,
                  std::size_t max) {
    for (auto [name, out] : members) {
        auto it = body.find(name);
        if (it == body.end() || !it->is_string()) return false;
        *out = it->get<std::string>();
        if (out->size() > max) return false;
    }
    return true;
}

}  // namespace

ServiceApi::Limited::Limited(const Clock& clock, RateLimit limit, const char* name, const LimiterFactory& make)
    : limiter(make ? make(name, limit) : std::make_unique<RateLimiter>(clock, limit)),
      refill(limit.burst ? std::max<std::chrono::seconds>(std::chrono::seconds(1), limit.period / limit.burst)
                         : std::chrono::seconds(0)) {}

ServiceApi::ServiceApi(DeviceRegistry& registry, Tickets& tickets, const Clock& clock, RateLimit register_per_address,
                       std::string relay_url, LogSink log, RateLimit login_per_address, RateLimit ticket_per_address,
                       std::shared_ptr<Metrics> metrics, const LimiterFactory& limiters)
    : registry_(registry),
      tickets_(tickets),
      register_limiter_(clock, register_per_address, "register", limiters),
      login_limiter_(clock, login_per_address, "login", limiters),
      ticket_limiter_(clock, ticket_per_address, "ticket", limiters),
      relay_url_(std::move(relay_url)),
      log_(std::move(log)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()) {}

std::optional<ApiResponse> ServiceApi::over_limit(Limited& limit, const std::string& address, const char* what,
                                                  Refusal reason) {
    const RateVerdict verdict = limit.limiter->check(address);
    if (verdict == RateVerdict::allowed) return std::nullopt;
    metrics_->refused(reason);
    // One line when an address reaches the limit, not one per refused call of a flood.
    if (verdict == RateVerdict::refused_first)
        log_(std::string(what) + " requests from " + address + " refused: rate limit reached");
    ApiResponse r = error(429, std::string("too many ") + what + " requests from this address; try again later");
    r.retry_after = static_cast<int>(limit.refill.count());
    return r;
}

ApiResponse ServiceApi::handle(std::string_view method, std::string_view target, std::string_view body,
                               const std::string& address) {
    const std::string_view path = endpoint_of(target);
    if (path.empty()) return error(404, "not found");
    if (method != "POST") return error(405, "use POST with a JSON body");
    const Json request = parse_message(body);
    if (request.is_discarded() || !request.is_object()) return error(400, "the body must be a JSON object");
    if (path == endpoints::register_device) return register_device(request, address);
    if (path == endpoints::login) return login(request, address);
    return issue_ticket(request, address);
}

ApiResponse ServiceApi::register_device(const Json& request, const std::string& address) {
    std::string name, os;
    if (!read_strings(request, {{"name", &name}, {"os", &os}}, max_text_length))
        return error(400, "name and os must be texts");
    if (auto refused = over_limit(register_limiter_, address, "register", Refusal::register_rate)) return *refused;
    Registration reg = registry_.register_device(name, os);
    log_("device " + reg.device_id + " registered from " + address);
    Json answer;
    answer["device_id"] = reg.device_id;
    answer["token"] = reg.token;
    ApiResponse r = ok(answer);
    r.authenticated = true;
    return r;
}

ServiceApi::Claim ServiceApi::claim(const Json& request, const std::string& address, Limited& limit, const char* what,
                                    Refusal reason) {
    Claim c;
    std::string token;
    if (!read_strings(request, {{"device_id", &c.device_id}, {"token", &token}}, max_text_length)) {
        c.refused = error(400, "device_id and token must be texts");
        return c;
    }
    // Limited before the token is checked: checking is the costly part (a hash and the database).
    c.refused = over_limit(limit, address, what, reason);
    if (!c.refused) c.valid = registry_.verify(c.device_id, token);
    return c;
}

ApiResponse ServiceApi::login(const Json& request, const std::string& address) {
    const Claim c = claim(request, address, login_limiter_, "login", Refusal::login_rate);
    if (c.refused) return *c.refused;
    // A pair the service does not know is an answer, not a failure: the
    // client registers again at once instead of retrying for seconds.
    log_(std::string("login ") + (c.valid ? "ok" : "refused") + " for " +
         (is_device_id(c.device_id) ? "device " + c.device_id : std::string("a malformed ID")) + " from " + address);
    Json answer;
    answer["ok"] = c.valid;
    ApiResponse r = ok(answer);
    r.authenticated = c.valid;
    return r;
}

ApiResponse ServiceApi::issue_ticket(const Json& request, const std::string& address) {
    const Claim c = claim(request, address, ticket_limiter_, "ticket", Refusal::ticket_rate);
    if (c.refused) return *c.refused;
    if (!c.valid) {
        log_("ticket refused from " + address + ": wrong device or token");
        return error(401, "unknown device or wrong token");
    }
    Json answer;
    answer["ticket"] = tickets_.issue(c.device_id);
    answer["relay_url"] = relay_url_;
    log_("ticket issued to device " + c.device_id);
    ApiResponse r = ok(answer);
    r.authenticated = true;
    return r;
}

}  // namespace tovrel
