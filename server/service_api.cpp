#include "service_api.hpp"

#include "core/protocol/service_endpoints.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;

ApiResponse error(int status, std::string_view why) {
    Json j;
    j["error"] = why;
    return {status, j.dump()};
}

ApiResponse ok(const Json& j) { return {200, j.dump()}; }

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

ServiceApi::ServiceApi(DeviceRegistry& registry, TicketBook& tickets, const Clock& clock,
                       RateLimit register_per_address, std::string relay_url, LogSink log)
    : registry_(registry),
      tickets_(tickets),
      register_limiter_(clock, register_per_address),
      relay_url_(std::move(relay_url)),
      log_(std::move(log)),
      register_refill_(register_per_address.burst
                           ? std::max<std::chrono::seconds>(std::chrono::seconds(1),
                                                            register_per_address.period / register_per_address.burst)
                           : std::chrono::seconds(0)) {}

ApiResponse ServiceApi::handle(std::string_view method, std::string_view target, std::string_view body,
                               const std::string& address) {
    if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
    if (!target.starts_with(endpoints::api_base) || !target.substr(endpoints::api_base.size()).starts_with('/'))
        return error(404, "not found");
    const std::string_view path = target.substr(endpoints::api_base.size() + 1);
    if (path != endpoints::register_device && path != endpoints::login && path != endpoints::wss_ticket)
        return error(404, "not found");
    if (method != "POST") return error(405, "use POST with a JSON body");

    const Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return error(400, "the body must be a JSON object");

    if (path == endpoints::register_device) {
        std::string name, os;
        if (!read_strings(request, {{"name", &name}, {"os", &os}}, max_text_length))
            return error(400, "name and os must be texts");
        if (!register_limiter_.allow(address)) {
            log_("register refused for " + address + ": rate limit");
            ApiResponse r = error(429, "too many registrations from this address; try again later");
            r.retry_after = static_cast<int>(register_refill_.count());
            return r;
        }
        Registration reg = registry_.register_device(name, os);
        log_("device " + reg.device_id + " registered from " + address);
        Json answer;
        answer["device_id"] = reg.device_id;
        answer["token"] = reg.token;
        return ok(answer);
    }

    std::string device_id, token;
    if (!read_strings(request, {{"device_id", &device_id}, {"token", &token}}, max_text_length))
        return error(400, "device_id and token must be texts");
    const bool valid = registry_.verify(device_id, token);

    if (path == endpoints::login) {
        // A pair the service does not know is an answer, not a failure: the
        // client registers again at once instead of retrying for seconds.
        log_(std::string("login ") + (valid ? "ok" : "refused") + " for " +
             (is_device_id(device_id) ? "device " + device_id : std::string("a malformed ID")) + " from " + address);
        Json answer;
        answer["ok"] = valid;
        return ok(answer);
    }

    if (!valid) {
        log_("ticket refused from " + address + ": wrong device or token");
        return error(401, "unknown device or wrong token");
    }
    Json answer;
    answer["ticket"] = tickets_.issue(device_id);
    answer["relay_url"] = relay_url_;
    log_("ticket issued to device " + device_id);
    return ok(answer);
}

}  // namespace tovrel
