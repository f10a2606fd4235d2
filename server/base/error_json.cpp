/*
 * Builds both error bodies with ordered_json, which keeps insertion order, so "type" precedes
 * "error".
 */
#include "server/base/error_json.hpp"

#include "core/wire/control_messages.hpp"

#include <nlohmann/json.hpp>

namespace tovrel {

std::string relay_error(std::string_view why) {
    nlohmann::ordered_json j;
    j[control::type] = control::error;
    j[control::member::error] = why;
    // dump() throws when why is not valid UTF-8.
    return j.dump();
}

std::string service_error(std::string_view why) {
    nlohmann::ordered_json j;
    j["error"] = why;
    return j.dump();
}

}  // namespace tovrel
