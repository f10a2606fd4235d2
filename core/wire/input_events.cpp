#include "core/wire/input_events.hpp"

#include <array>

namespace tovrel::input {

bool is_input_kind(std::string_view t) {
    static constexpr std::array<std::string_view, 7> kinds{mouse_move, mouse_down, mouse_up, mouse_wheel,
                                                           key_down,   key_up,     type_text};
    for (const auto k : kinds)
        if (t == k) return true;
    return false;
}

}  // namespace tovrel::input
