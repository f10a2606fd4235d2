#pragma once
// What of a peer's input event may wait for the applying thread: only the members its
// kind uses, each of the type it needs and small. Moves are coalesced and the wheel is
// clamped here, so no single event or flood of them keeps the injector busy for long.
#include <cstddef>
#include <optional>

#include "core/base/json.hpp"

namespace tovrel {

// Wheel steps one event may turn; a viewer turns one step per event.
inline constexpr double max_queued_wheel_steps = 10;
// Bytes of a "ty" text that may wait: 256 code points of at most 4 bytes each.
inline constexpr std::size_t max_queued_text_bytes = 256 * 4;
// Bytes of a key or button name: no name the injector knows is longer.
inline constexpr std::size_t max_queued_name_bytes = 64;

// The event as it is queued, or nullopt when it is refused now (its "input err:" line
// written) or maps to nothing. Members the injector reports as missing stay missing.
std::optional<Json> queued_input_event(const Json& ev);

// True for a pointer move, which a later move replaces while both wait.
bool is_pointer_move(const Json& queued);

}  // namespace tovrel
