#pragma once
// The PIN check on an older requester's incoming request: the target compares the PIN the
// requester typed, which the relay passes on in the incoming message, with the PIN it shows
// its own user. A current requester proves the PIN instead (pin_proof.hpp).
#include <string_view>

#include "core/base/json.hpp"

namespace tovrel {

// True when the message carries `pin` and it is not text equal to `my_pin` (compared in
// constant time). A request without `pin` is not refused: its user sees it and answers.
bool incoming_pin_refused(const Json& incoming, std::string_view my_pin);

}  // namespace tovrel
