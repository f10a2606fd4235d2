#pragma once
// Reading a control message (core/wire/control_messages.hpp names the kinds and members):
// its kind, and the members a handler of that kind cannot do without.
#include <string>

#include "core/base/json.hpp"
#include "core/wire/control_messages.hpp"

namespace tovrel::control {

// A message's "type"; null when it has none or it is not text (such a message is
// ignored). Raises when the message is not a JSON object.
const std::string* type_of(const Json& msg);

// A member every handler of its kind needs, as text; raises when it is missing or is not
// text, and the relay loop drops the connection for it.
std::string required_text(const Json& msg, const char* name);

}  // namespace tovrel::control
