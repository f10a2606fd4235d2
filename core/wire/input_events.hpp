#pragma once
// Input events: the sealed messages the viewer sends for every pointer and key action.
// Kinds are two letters (mouse/key + what happened) because pointer moves are the most
// frequent message on the channel and go sealed one by one; peers of other builds send
// and apply the same names.
#include <string_view>

namespace tovrel::input {

inline constexpr const char* mouse_move = "mm";   // x, y: 0..1 across the first monitor
inline constexpr const char* mouse_down = "md";   // b: "left", "middle" or "right"
inline constexpr const char* mouse_up = "mu";     // b
inline constexpr const char* mouse_wheel = "mw";  // dy: wheel steps, positive upwards
inline constexpr const char* key_down = "kd";     // k: a character or a key name
inline constexpr const char* key_up = "ku";       // k
inline constexpr const char* type_text = "ty";    // s: text to type as it is

namespace member {
inline constexpr const char* x = "x";
inline constexpr const char* y = "y";
inline constexpr const char* button = "b";
inline constexpr const char* wheel_steps = "dy";
inline constexpr const char* key = "k";
inline constexpr const char* text = "s";
}  // namespace member

// One of the seven kinds above.
bool is_input_kind(std::string_view t);

}  // namespace tovrel::input
