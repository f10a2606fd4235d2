#pragma once
// The error answers the server writes, in one place: every relay error and every service
// error body has the same members, in the same order, escaped the same way.
#include <string>
#include <string_view>

namespace tovrel {

// {"type":"error","error":why}: the relay's answer to a message it does not act on.
std::string relay_error(std::string_view why);

// {"error":why}: the body of a service answer that is not a success.
std::string service_error(std::string_view why);

}  // namespace tovrel
