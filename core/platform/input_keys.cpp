#include "core/platform/input_keys.hpp"

#include <cstddef>
#include <iterator>
#include <utility>

namespace tovrel {
namespace {

// In the order of the enumeration, so key_name can index it.
constexpr std::pair<std::string_view, NamedKey> names[] = {
    {"ctrl", NamedKey::ctrl},
    {"ctrl_l", NamedKey::ctrl_l},
    {"ctrl_r", NamedKey::ctrl_r},
    {"alt", NamedKey::alt},
    {"alt_l", NamedKey::alt_l},
    {"alt_r", NamedKey::alt_r},
    {"alt_gr", NamedKey::alt_gr},
    {"cmd", NamedKey::cmd},
    {"cmd_l", NamedKey::cmd_l},
    {"cmd_r", NamedKey::cmd_r},
    {"shift", NamedKey::shift},
    {"shift_l", NamedKey::shift_l},
    {"shift_r", NamedKey::shift_r},
    {"space", NamedKey::space},
    {"enter", NamedKey::enter},
    {"backspace", NamedKey::backspace},
    {"tab", NamedKey::tab},
    {"esc", NamedKey::esc},
    {"delete", NamedKey::delete_},
    {"home", NamedKey::home},
    {"end", NamedKey::end},
    {"page_up", NamedKey::page_up},
    {"page_down", NamedKey::page_down},
    {"up", NamedKey::up},
    {"down", NamedKey::down},
    {"left", NamedKey::left},
    {"right", NamedKey::right},
    {"caps_lock", NamedKey::caps_lock},
    {"insert", NamedKey::insert},
    {"menu", NamedKey::menu},
    {"num_lock", NamedKey::num_lock},
    {"pause", NamedKey::pause},
    {"print_screen", NamedKey::print_screen},
    {"scroll_lock", NamedKey::scroll_lock},
    {"f1", NamedKey::f1},
    {"f2", NamedKey::f2},
    {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},
    {"f5", NamedKey::f5},
    {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},
    {"f8", NamedKey::f8},
    {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},
    {"f11", NamedKey::f11},
    {"f12", NamedKey::f12},
    {"f13", NamedKey::f13},
    {"f14", NamedKey::f14},
    {"f15", NamedKey::f15},
    {"f16", NamedKey::f16},
    {"f17", NamedKey::f17},
    {"f18", NamedKey::f18},
    {"f19", NamedKey::f19},
    {"f20", NamedKey::f20},
    {"f21", NamedKey::f21},
    {"f22", NamedKey::f22},
    {"f23", NamedKey::f23},
    {"f24", NamedKey::f24},
};

constexpr bool in_enum_order() {
    for (size_t i = 0; i < std::size(names); ++i)
        if (static_cast<size_t>(names[i].second) != i) return false;
    return std::size(names) == static_cast<size_t>(NamedKey::f24) + 1;
}
static_assert(in_enum_order());

// Key values that browsers send for keys whose names above are spelt differently.
constexpr std::pair<std::string_view, NamedKey> browser_names[] = {
    {"arrowup", NamedKey::up},
    {"arrowdown", NamedKey::down},
    {"arrowleft", NamedKey::left},
    {"arrowright", NamedKey::right},
    {"pageup", NamedKey::page_up},
    {"pagedown", NamedKey::page_down},
    {"capslock", NamedKey::caps_lock},
    {"meta", NamedKey::cmd},
    {"contextmenu", NamedKey::menu},
    {"printscreen", NamedKey::print_screen},
    {"scrolllock", NamedKey::scroll_lock},
    {"numlock", NamedKey::num_lock},
    {"altgraph", NamedKey::alt_gr},
    {"escape", NamedKey::esc},
};

}  // namespace

std::string_view key_name(NamedKey key) { return names[static_cast<int>(key)].first; }

std::optional<NamedKey> named_key(std::string_view name) {
    for (const auto& [text, key] : names)
        if (text == name) return key;
    for (const auto& [text, key] : browser_names)
        if (text == name) return key;
    return std::nullopt;
}

std::optional<MouseButton> mouse_button(std::string_view name) {
    if (name == "left") return MouseButton::left;
    if (name == "middle") return MouseButton::middle;
    if (name == "right") return MouseButton::right;
    return std::nullopt;
}

}  // namespace tovrel
