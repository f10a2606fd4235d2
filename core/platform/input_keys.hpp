#pragma once
// Platform-neutral names for what input events press: named keys, characters, buttons.
#include <optional>
#include <string_view>
#include <variant>

namespace tovrel {

enum class NamedKey {
    ctrl,
    ctrl_l,
    ctrl_r,
    alt,
    alt_l,
    alt_r,
    alt_gr,
    cmd,
    cmd_l,
    cmd_r,
    shift,
    shift_l,
    shift_r,
    space,
    enter,
    backspace,
    tab,
    esc,
    delete_,
    home,
    end,
    page_up,
    page_down,
    up,
    down,
    left,
    right,
    caps_lock,
    insert,
    menu,
    num_lock,
    pause,
    print_screen,
    scroll_lock,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    f13,
    f14,
    f15,
    f16,
    f17,
    f18,
    f19,
    f20,
    f21,
    f22,
    f23,
    f24,
};

// A key to press: one character (a Unicode code point) or a named key.
using InputKey = std::variant<char32_t, NamedKey>;

enum class MouseButton { left, middle, right };

// The lower-case name of a named key ("delete" for delete_, "f5" for f5).
std::string_view key_name(NamedKey key);

// The named key called `name` (lower case): the names above, plus the browser key values
// that differ from them ("arrowup", "pageup", "meta", "altgraph", "contextmenu", ...).
std::optional<NamedKey> named_key(std::string_view name);

// "left", "middle" or "right".
std::optional<MouseButton> mouse_button(std::string_view name);

}  // namespace tovrel
