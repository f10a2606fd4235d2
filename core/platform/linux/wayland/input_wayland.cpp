// Keys go as keysyms: the compositor finds the keycode (and Shift) in its own keymap. A
// keysym that keymap lacks is dropped by the compositor without an error, so the keymap's
// keysyms are worked out here (from GNOME's first input source, the compositor's own
// default) and a key outside them is the event's error.
#include "core/platform/linux/wayland/input_wayland.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace tovrel::wayland {
namespace {

// Keys without a side share the left key's keysym. A key that is neither listed nor in f1 to f24
// is a programming error, hence logic_error and not the runtime_error of a key the layout lacks.
xkb_keysym_t named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::ctrl:
        case NamedKey::ctrl_l: return XKB_KEY_Control_L;
        case NamedKey::ctrl_r: return XKB_KEY_Control_R;
        case NamedKey::alt:
        case NamedKey::alt_l: return XKB_KEY_Alt_L;
        case NamedKey::alt_r: return XKB_KEY_Alt_R;
        case NamedKey::alt_gr: return XKB_KEY_ISO_Level3_Shift;
        case NamedKey::cmd:
        case NamedKey::cmd_l: return XKB_KEY_Super_L;
        case NamedKey::cmd_r: return XKB_KEY_Super_R;
        case NamedKey::shift:
        case NamedKey::shift_l: return XKB_KEY_Shift_L;
        case NamedKey::shift_r: return XKB_KEY_Shift_R;
        case NamedKey::space: return XKB_KEY_space;
        case NamedKey::enter: return XKB_KEY_Return;
        case NamedKey::backspace: return XKB_KEY_BackSpace;
        case NamedKey::tab: return XKB_KEY_Tab;
        case NamedKey::esc: return XKB_KEY_Escape;
        case NamedKey::delete_: return XKB_KEY_Delete;
        case NamedKey::home: return XKB_KEY_Home;
        case NamedKey::end: return XKB_KEY_End;
        case NamedKey::page_up: return XKB_KEY_Page_Up;
        case NamedKey::page_down: return XKB_KEY_Page_Down;
        case NamedKey::up: return XKB_KEY_Up;
        case NamedKey::down: return XKB_KEY_Down;
        case NamedKey::left: return XKB_KEY_Left;
        case NamedKey::right: return XKB_KEY_Right;
        case NamedKey::caps_lock: return XKB_KEY_Caps_Lock;
        case NamedKey::insert: return XKB_KEY_Insert;
        case NamedKey::menu: return XKB_KEY_Menu;
        case NamedKey::num_lock: return XKB_KEY_Num_Lock;
        case NamedKey::pause: return XKB_KEY_Pause;
        case NamedKey::print_screen: return XKB_KEY_Print;
        case NamedKey::scroll_lock: return XKB_KEY_Scroll_Lock;
        default: break;
    }
    // Works by distance from f1, so NamedKey must keep f1 to f24 consecutive and in order, as the
    // keysyms are: f5 lies 4 past f1 and gives XKB_KEY_F1 + 4, which is F5.
    if (key >= NamedKey::f1 && key <= NamedKey::f24)
        return XKB_KEY_F1 + static_cast<xkb_keysym_t>(static_cast<int>(key) - static_cast<int>(NamedKey::f1));
    throw std::logic_error("named key without keysym");
}

// Gives the keysym for one character, such as 0x61 for 'a'. Success means only that a keysym
// exists; whether the layout has a key for it is for checked() to say.
xkb_keysym_t char_keysym(char32_t c) {
    if (c == U'\n' || c == U'\r') return XKB_KEY_Return;  // typed line breaks press Enter, as a user would
    if (c == U'\t') return XKB_KEY_Tab;
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    if (keysym == XKB_KEY_NoSymbol) {
        // Room enough for any value: 14 characters of text, at most 8 hex digits and the ending
        // null make 23 bytes.
        char text[32];
        std::snprintf(text, sizeof text, "cannot type U+%04X", static_cast<unsigned>(c));
        throw std::runtime_error(text);
    }
    return keysym;
}

// GNOME's first xkb input source as layout and variant ("us", "de+nodeadkeys"); empty
// where the setting is not installed.
std::pair<std::string, std::string> gnome_layout() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return {};
    // g_settings_new ends the program when a schema is not installed, so its presence is tested
    // first. Only the presence matters, so the reference is dropped at once.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.input-sources", TRUE);
    if (!schema) return {};
    g_settings_schema_unref(schema);
    // The settings backend talks over the shared session-bus connection, which by default
    // ends the whole program when the bus goes away; kept for the program's life so that
    // the backend finds this one.
    static GDBusConnection* const shared = [] {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
        return bus;
    }();
    (void)shared;
    GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
    GVariant* sources = g_settings_get_value(settings, "sources");
    std::pair<std::string, std::string> layout;
    GVariantIter iter;
    g_variant_iter_init(&iter, sources);
    const gchar* type = nullptr;
    const gchar* id = nullptr;
    // Stops at the first "xkb" entry and passes over other kinds, such as "ibus". `type` and `id`
    // point into `sources`, so they must be copied before it is released below.
    while (layout.first.empty() && g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
        if (std::string_view(type) != "xkb") continue;
        const std::string name = id;
        const auto plus = name.find('+');
        // For "de+nodeadkeys" `plus` is 2, which gives "de" and "nodeadkeys"; for "us" there is no
        // plus, so the whole name is the layout and the variant stays empty.
        layout = {name.substr(0, plus), plus == std::string::npos ? "" : name.substr(plus + 1)};
    }
    g_variant_unref(sources);
    g_object_unref(settings);
    return layout;
}

// Every keysym on the first layout of that keymap, at any level.
std::unordered_set<xkb_keysym_t> reachable_keysyms() {
    // `names` below borrows the characters of these two strings, so they have to live until the
    // keymap is compiled.
    const auto [layout, variant] = gnome_layout();
    xkb_rule_names names{};
    names.layout = layout.empty() ? "us" : layout.c_str();
    names.variant = variant.empty() ? nullptr : variant.c_str();
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) throw std::runtime_error("cannot make a keyboard context");
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        throw std::runtime_error("cannot compile the keyboard layout " + std::string(names.layout));
    }
    std::unordered_set<xkb_keysym_t> found;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        // Keycodes in the range that have no key report 0 levels and add nothing. One level may
        // hold several keysyms, and each goes into the set; a keysym found on several keys is kept
        // once.
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            for (int i = 0; i < n; ++i) found.insert(syms[i]);
        }
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return found;
}

// Turns the program's input events into calls on the shared session. It holds a reference to the
// session, which therefore lives at least as long as this object. Errors from the session pass
// through to the caller.
class WaylandInput final : public InputBackend {
public:
    // The keysyms are worked out once, here; a layout chosen later is not noticed until input is
    // opened again. Construction fails when the layout cannot be compiled.
    explicit WaylandInput(std::shared_ptr<DesktopSession> session)
        : session_(std::move(session)), reachable_(reachable_keysyms()) {}

    Monitor monitor() override { return session_->monitor(); }

    // Takes desktop pixels and sends stream pixels. With a monitor at left 1920 and 2560 wide, x =
    // 2000 becomes 80, and x = 5000 becomes 3080, held to 2559. The inner max keeps the upper
    // bound from falling below 0 for an empty monitor, which std::clamp does not allow.
    void move_pointer(int x, int y) override {
        const Monitor m = session_->monitor();
        // The stream's own coordinates; the compositor takes nothing outside it.
        const int sx = std::clamp(x - m.left, 0, std::max(0, m.width - 1));
        const int sy = std::clamp(y - m.top, 0, std::max(0, m.height - 1));
        session_->pointer_motion(sx, sy);
    }

    void button(MouseButton button, bool down) override {
        const std::int32_t code = button == MouseButton::left    ? BTN_LEFT
                                  : button == MouseButton::right ? BTN_RIGHT
                                                                 : BTN_MIDDLE;
        session_->pointer_button(code, down);
    }

    // The session counts downwards as positive, this interface the other way round, so 3 steps
    // here are sent as -3. Zero steps send nothing.
    void scroll(int steps) override {
        if (steps != 0) session_->pointer_axis_discrete(-steps);
    }

    // Press and release take the same path, so both name the same keysym. The check comes before
    // the send: a key the layout lacks throws and nothing reaches the compositor.
    void key(const InputKey& key, bool down) override {
        const xkb_keysym_t keysym = std::holds_alternative<NamedKey>(key)
                                        ? checked(named_keysym(std::get<NamedKey>(key)))
                                        : checked(char_keysym(std::get<char32_t>(key)));
        session_->keysym(keysym, down);
    }

    // Each character is pressed and released before the next is looked at. The first one that
    // cannot be typed throws, with the characters before it already sent.
    void type(std::u32string_view text) override {
        for (const char32_t c : text) {
            const xkb_keysym_t keysym = checked(char_keysym(c));
            session_->keysym(keysym, true);
            session_->keysym(keysym, false);
        }
    }

    // Nothing to put back, since this class sends keysyms and does not change the compositor's
    // keymap.
    void restore_keyboard() override {}

private:
    // Passes a reachable keysym through unchanged and throws for others, naming the keysym; "?"
    // stands in when xkbcommon has no name to write.
    xkb_keysym_t checked(xkb_keysym_t keysym) const {
        if (reachable_.contains(keysym)) return keysym;
        char name[64] = "?";
        xkb_keysym_get_name(keysym, name, sizeof name);
        throw std::runtime_error(std::string("the keyboard layout has no key for ") + name);
    }

    std::shared_ptr<DesktopSession> session_;
    const std::unordered_set<xkb_keysym_t> reachable_;
};

}  // namespace

std::unique_ptr<InputBackend> open_input(std::shared_ptr<DesktopSession> session) {
    return std::make_unique<WaylandInput>(std::move(session));
}

}  // namespace tovrel::wayland
