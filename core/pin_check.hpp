#pragma once
// The PIN check on an incoming request: the target compares the PIN the requester typed,
// which the relay passes on in the incoming message, with the PIN it shows its own user.
#include <string_view>

#include "core/json.hpp"

namespace tovrel {

// True only when the message carries `pin` as text equal to `my_pin` (compared in constant
// time). A request without a PIN is refused too: the PIN must never be skippable.
bool incoming_pin_matches(const Json& incoming, std::string_view my_pin);

}  // namespace tovrel
