// XTEST input. Characters that the current layout lacks are reached by giving a spare
// keycode (one without keysyms) that character for the moment, rotating over several.
#include "core/platform/linux/x11/input_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/linux/x11/display_x11.hpp"

namespace tovrel {
namespace {

KeySym named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::ctrl:
        case NamedKey::ctrl_l: return XK_Control_L;
        case NamedKey::ctrl_r: return XK_Control_R;
        case NamedKey::alt:
        case NamedKey::alt_l: return XK_Alt_L;
        case NamedKey::alt_r: return XK_Alt_R;
        case NamedKey::alt_gr: return XK_ISO_Level3_Shift;
        case NamedKey::cmd:
        case NamedKey::cmd_l: return XK_Super_L;
        case NamedKey::cmd_r: return XK_Super_R;
        case NamedKey::shift:
        case NamedKey::shift_l: return XK_Shift_L;
        case NamedKey::shift_r: return XK_Shift_R;
        case NamedKey::space: return XK_space;
        case NamedKey::enter: return XK_Return;
        case NamedKey::backspace: return XK_BackSpace;
        case NamedKey::tab: return XK_Tab;
        case NamedKey::esc: return XK_Escape;
        case NamedKey::delete_: return XK_Delete;
        case NamedKey::home: return XK_Home;
        case NamedKey::end: return XK_End;
        case NamedKey::page_up: return XK_Page_Up;
        case NamedKey::page_down: return XK_Page_Down;
        case NamedKey::up: return XK_Up;
        case NamedKey::down: return XK_Down;
        case NamedKey::left: return XK_Left;
        case NamedKey::right: return XK_Right;
        case NamedKey::caps_lock: return XK_Caps_Lock;
        case NamedKey::insert: return XK_Insert;
        case NamedKey::menu: return XK_Menu;
        case NamedKey::num_lock: return XK_Num_Lock;
        case NamedKey::pause: return XK_Pause;
        case NamedKey::print_screen: return XK_Print;
        case NamedKey::scroll_lock: return XK_Scroll_Lock;
        default: break;
    }
    if (key >= NamedKey::f1 && key <= NamedKey::f24)
        return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
    throw std::logic_error("named key without keysym");
}

KeySym char_keysym(char32_t c) {
    if (c == U'\n' || c == U'\r') return XK_Return;  // typed line breaks press Enter, as a user would
    if (c == U'\t') return XK_Tab;
    xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    if (keysym == XKB_KEY_NoSymbol) {
        char text[32];
        std::snprintf(text, sizeof text, "cannot type U+%04X", static_cast<unsigned>(c));
        throw std::runtime_error(text);
    }
    return keysym;
}

unsigned button_number(MouseButton button) {
    switch (button) {
        case MouseButton::left: return 1;
        case MouseButton::middle: return 2;
        case MouseButton::right: return 3;
    }
    return 1;
}

struct KeyboardMap {
    explicit KeyboardMap(Display* d) : desc(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        if (!desc) throw std::runtime_error("cannot read the keyboard map");
    }
    ~KeyboardMap() { XkbFreeKeyboard(desc, 0, True); }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;
    XkbDescPtr desc;
};

// A keycode and whether Shift must be held to reach the wanted keysym on it.
struct Stroke {
    KeyCode code = 0;
    bool shift = false;
};

class X11Input final : public InputBackend {
public:
    X11Input(std::shared_ptr<x11::Screen> screen, std::chrono::milliseconds remap_pause)
        : screen_(std::move(screen)), conn_(screen_->name()), remap_pause_(remap_pause) {
        Display* d = conn_.get();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
            throw std::runtime_error("the display has no XTEST extension");
        int opcode = 0;
        major = XkbMajorVersion;
        minor = XkbMinorVersion;
        if (!XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor))
            throw std::runtime_error("the display has no XKEYBOARD extension");
        KeyboardMap map(d);
        for (int code = map.desc->min_key_code; code <= map.desc->max_key_code; ++code)
            if (XkbKeyNumSyms(map.desc, code) == 0 && spares_.size() < max_spares)
                spares_.push_back({static_cast<KeyCode>(code)});
    }

    ~X11Input() override {
        try {
            restore_keyboard();
        } catch (...) {
        }
    }

    Monitor monitor() override { return screen_->monitor(); }

    void move_pointer(int x, int y) override {
        XTestFakeMotionEvent(conn_.get(), -1, clamp16(x), clamp16(y), CurrentTime);
        conn_.check("XTEST");
    }

    void button(MouseButton button, bool down) override {
        XTestFakeButtonEvent(conn_.get(), button_number(button), down, CurrentTime);
        conn_.check("XTEST");
    }

    void scroll(int steps) override {
        unsigned wheel = steps > 0 ? 4 : 5;
        for (long long i = 0, n = steps > 0 ? steps : -static_cast<long long>(steps); i < n; ++i) {
            XTestFakeButtonEvent(conn_.get(), wheel, True, CurrentTime);
            XTestFakeButtonEvent(conn_.get(), wheel, False, CurrentTime);
        }
        conn_.check("XTEST");
    }

    void key(const InputKey& key, bool down) override {
        auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
        if (!down && held != held_.end()) {
            // The keycode that was pressed, even if the layout changed since.
            KeyCode code = held->code;
            held_.erase(held);
            set_spare_held(code, false);
            XTestFakeKeyEvent(conn_.get(), code, False, CurrentTime);
            conn_.check("XTEST");
            return;
        }
        KeySym keysym = std::holds_alternative<char32_t>(key) ? char_keysym(std::get<char32_t>(key))
                                                              : named_keysym(std::get<NamedKey>(key));
        Layout layout(conn_.get());
        if (!down) {
            // Not pressed by us: release it only if the layout has it; never remap for that.
            if (auto stroke = find_in_layout(layout, keysym)) {
                XTestFakeKeyEvent(conn_.get(), stroke->code, False, CurrentTime);
                conn_.check("XTEST");
            }
            return;
        }
        if (held != held_.end()) {  // a repeat while held: the same keycode again
            XTestFakeKeyEvent(conn_.get(), held->code, True, CurrentTime);
            conn_.check("XTEST");
            return;
        }
        Stroke stroke = resolve(layout, keysym, false);
        bool add_shift = stroke.shift && !layout.shift_down;
        if (add_shift) shift(layout, true);
        XTestFakeKeyEvent(conn_.get(), stroke.code, True, CurrentTime);
        if (add_shift) shift(layout, false);
        held_.push_back({key, stroke.code});
        set_spare_held(stroke.code, true);
        conn_.check("XTEST");
    }

    void type(std::u32string_view text) override {
        if (text.empty()) return;
        Layout layout(conn_.get());
        for (char32_t c : text) {
            // Exact: a spare keycode gives the same character with or without Shift.
            Stroke stroke = resolve(layout, char_keysym(c), true);
            bool add_shift = stroke.shift && !layout.shift_down;
            if (add_shift) shift(layout, true);
            XTestFakeKeyEvent(conn_.get(), stroke.code, True, CurrentTime);
            XTestFakeKeyEvent(conn_.get(), stroke.code, False, CurrentTime);
            if (add_shift) shift(layout, false);
            conn_.check("XTEST");
        }
    }

    void restore_keyboard() override {
        bool changed = false;
        for (Spare& spare : spares_) {
            if (spare.keysym == NoSymbol || spare.held) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(conn_.get(), spare.code, 1, &none, 1);
            spare.keysym = NoSymbol;
            changed = true;
        }
        if (changed) conn_.check("XTEST");
    }

private:
    static constexpr size_t max_spares = 10;

    struct Spare {
        KeyCode code = 0;
        KeySym keysym = NoSymbol;
        bool exact = false;
        bool held = false;
        std::uint64_t used = 0;
    };

    struct Held {
        InputKey key;
        KeyCode code;
    };

    static int clamp16(int v) { return std::clamp(v, -32768, 32767); }

    bool is_spare(int code) const {
        return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
    }

    void set_spare_held(KeyCode code, bool held) {
        for (Spare& spare : spares_)
            if (spare.code == code) spare.held = held;
    }

    // The keyboard as it is now: the map read afresh (the user may have switched
    // layouts), the active group and whether Shift is down.
    struct Layout {
        explicit Layout(Display* d) : map(d) {
            XkbStateRec state{};
            XkbGetState(d, XkbUseCoreKbd, &state);
            group = state.group;
            shift_down = state.mods & ShiftMask;
        }
        KeyboardMap map;
        int group = 0;
        bool shift_down = false;
    };

    void shift(const Layout& layout, bool down) {
        auto stroke = find_in_layout(layout, XK_Shift_L);
        if (!stroke) stroke = find_in_layout(layout, XK_Shift_R);
        if (!stroke) throw std::runtime_error("the keyboard has no Shift key");
        XTestFakeKeyEvent(conn_.get(), stroke->code, down, CurrentTime);
    }

    // A key giving `keysym` in the current group, plainly or with Shift; else a spare
    // keycode mapped to it.
    Stroke resolve(const Layout& layout, KeySym keysym, bool exact) {
        if (auto stroke = find_in_layout(layout, keysym)) return *stroke;
        return {map_spare(keysym, exact), false};
    }

    std::optional<Stroke> find_in_layout(const Layout& layout, KeySym keysym) const {
        XkbDescPtr xkb = layout.map.desc;
        std::optional<Stroke> shifted;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            if (is_spare(code)) continue;  // ours: tracked apart from the layout
            int groups = XkbKeyNumGroups(xkb, code);
            if (groups == 0) continue;
            int group = layout.group % groups;
            int width = XkbKeyGroupWidth(xkb, code, group);
            for (int level = 0; level < width; ++level) {
                if (XkbKeySymEntry(xkb, code, level, group) != keysym) continue;
                if (level == 0) return Stroke{static_cast<KeyCode>(code), false};
                if (!shifted && level == shift_level(XkbKeyKeyType(xkb, code, group)))
                    shifted = Stroke{static_cast<KeyCode>(code), true};
            }
        }
        return shifted;
    }

    static int shift_level(XkbKeyTypePtr type) {
        for (int i = 0; i < type->map_count; ++i)
            if (type->map[i].active && type->map[i].mods.mask == ShiftMask) return type->map[i].level;
        return -1;
    }

    KeyCode map_spare(KeySym keysym, bool exact) {
        for (Spare& spare : spares_)
            if (spare.keysym == keysym && spare.exact == exact) {
                spare.used = ++clock_;
                return spare.code;
            }
        Spare* pick = nullptr;
        for (Spare& spare : spares_)
            if (!spare.held && (!pick || spare.used < pick->used)) pick = &spare;
        if (!pick) throw std::runtime_error("no spare keycode left to press keysym " + std::to_string(keysym));
        // One keysym lets the server treat a letter as having upper and lower case (Shift
        // picks), two equal keysyms give exactly that character at both levels.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(conn_.get(), pick->code, exact ? 2 : 1, syms, 1);
        conn_.check("XTEST");
        pick->keysym = keysym;
        pick->exact = exact;
        pick->used = ++clock_;
        std::this_thread::sleep_for(remap_pause_);
        return pick->code;
    }

    std::shared_ptr<x11::Screen> screen_;
    x11::Connection conn_;
    std::chrono::milliseconds remap_pause_;
    std::vector<Spare> spares_;
    std::vector<Held> held_;
    std::uint64_t clock_ = 0;
};

}  // namespace

namespace x11 {

std::unique_ptr<InputBackend> open_input(std::shared_ptr<Screen> screen, std::chrono::milliseconds remap_pause) {
    return std::make_unique<X11Input>(std::move(screen), remap_pause);
}

}  // namespace x11
}  // namespace tovrel
