#include <windows.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "core/platform/win/platform_win.hpp"
#include "core/platform/win/win_facilities.hpp"

namespace tovrel::win {
namespace {

WORD virtual_key(NamedKey k) {
    switch (k) {
        case NamedKey::ctrl: return VK_CONTROL;
        case NamedKey::ctrl_l: return VK_LCONTROL;
        case NamedKey::ctrl_r: return VK_RCONTROL;
        case NamedKey::alt: return VK_MENU;
        case NamedKey::alt_l: return VK_LMENU;
        case NamedKey::alt_r: return VK_RMENU;
        case NamedKey::alt_gr: return VK_RMENU;
        case NamedKey::cmd: return VK_LWIN;
        case NamedKey::cmd_l: return VK_LWIN;
        case NamedKey::cmd_r: return VK_RWIN;
        case NamedKey::shift: return VK_SHIFT;
        case NamedKey::shift_l: return VK_LSHIFT;
        case NamedKey::shift_r: return VK_RSHIFT;
        case NamedKey::space: return VK_SPACE;
        case NamedKey::enter: return VK_RETURN;
        case NamedKey::backspace: return VK_BACK;
        case NamedKey::tab: return VK_TAB;
        case NamedKey::esc: return VK_ESCAPE;
        case NamedKey::delete_: return VK_DELETE;
        case NamedKey::home: return VK_HOME;
        case NamedKey::end: return VK_END;
        case NamedKey::page_up: return VK_PRIOR;
        case NamedKey::page_down: return VK_NEXT;
        case NamedKey::up: return VK_UP;
        case NamedKey::down: return VK_DOWN;
        case NamedKey::left: return VK_LEFT;
        case NamedKey::right: return VK_RIGHT;
        case NamedKey::caps_lock: return VK_CAPITAL;
        case NamedKey::insert: return VK_INSERT;
        case NamedKey::menu: return VK_APPS;
        case NamedKey::num_lock: return VK_NUMLOCK;
        case NamedKey::pause: return VK_PAUSE;
        case NamedKey::print_screen: return VK_SNAPSHOT;
        case NamedKey::scroll_lock: return VK_SCROLL;
        default: break;
    }
    const int f = static_cast<int>(k) - static_cast<int>(NamedKey::f1);
    if (f >= 0 && f < 24) return static_cast<WORD>(VK_F1 + f);
    return 0;
}

// Keys Windows sends with the extended flag (the right-hand and navigation keys).
bool extended(WORD vk) {
    switch (vk) {
        case VK_RCONTROL:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
        case VK_INSERT:
        case VK_DELETE:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_UP:
        case VK_DOWN:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_NUMLOCK:
        case VK_SNAPSHOT: return true;
        default: return false;
    }
}

INPUT key_input(WORD vk, WORD unicode, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = unicode ? unicode : static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = (unicode ? KEYEVENTF_UNICODE : 0) | (down ? 0 : KEYEVENTF_KEYUP) |
                    (!unicode && extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    return in;
}

// A character as UTF-16 units: one, or a surrogate pair.
int utf16_units(char32_t c, WORD out[2]) {
    if (c >= 0x10000 && c <= 0x10ffff) {
        out[0] = static_cast<WORD>(0xd800 + ((c - 0x10000) >> 10));
        out[1] = static_cast<WORD>(0xdc00 + ((c - 0x10000) & 0x3ff));
        return 2;
    }
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    out[0] = static_cast<WORD>(c);
    return 1;
}

void send(std::vector<INPUT>& inputs) {
    if (inputs.empty()) return;
    // SendInput refuses nothing it is given except when input is blocked (another desktop,
    // a higher integrity window): such events are lost, as the user would lose them.
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    inputs.clear();
}

class SendInputBackend final : public InputBackend {
public:
    Monitor monitor() override { return primary_monitor(); }

    void move_pointer(int x, int y) override {
        // Absolute moves are in 0..65535 over the whole virtual desktop.
        const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const int vw = std::max(1, GetSystemMetrics(SM_CXVIRTUALSCREEN)),
                  vh = std::max(1, GetSystemMetrics(SM_CYVIRTUALSCREEN));
        x = std::clamp(x, vx, vx + vw - 1);
        y = std::clamp(y, vy, vy + vh - 1);
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dx = static_cast<LONG>(((static_cast<long long>(x - vx) * 65535) + vw / 2) / std::max(1, vw - 1));
        in.mi.dy = static_cast<LONG>(((static_cast<long long>(y - vy) * 65535) + vh / 2) / std::max(1, vh - 1));
        in.mi.dx = std::min<LONG>(in.mi.dx, 65535);
        in.mi.dy = std::min<LONG>(in.mi.dy, 65535);
        in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        std::vector<INPUT> v{in};
        send(v);
    }

    void button(MouseButton b, bool down) override {
        INPUT in{};
        in.type = INPUT_MOUSE;
        switch (b) {
            case MouseButton::left: in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
            case MouseButton::middle: in.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
            case MouseButton::right: in.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
        }
        std::vector<INPUT> v{in};
        send(v);
    }

    void scroll(int steps) override {
        // One event per step of WHEEL_DELTA: a huge count is cut to what a wheel could turn.
        steps = std::clamp(steps, -100, 100);
        std::vector<INPUT> v;
        for (int i = 0; i < std::abs(steps); ++i) {
            INPUT in{};
            in.type = INPUT_MOUSE;
            in.mi.dwFlags = MOUSEEVENTF_WHEEL;
            in.mi.mouseData = static_cast<DWORD>(steps > 0 ? WHEEL_DELTA : -WHEEL_DELTA);
            v.push_back(in);
        }
        send(v);
    }

    void key(const InputKey& k, bool down) override {
        std::vector<INPUT> v;
        if (const auto* named = std::get_if<NamedKey>(&k)) {
            if (const WORD vk = virtual_key(*named)) v.push_back(key_input(vk, 0, down));
        } else {
            const char32_t c = std::get<char32_t>(k);
            WORD units[2];
            const int n = utf16_units(c, units);
            // A character the layout has goes as its key (shortcuts see it); others as Unicode.
            const SHORT scan = n == 1 ? VkKeyScanW(static_cast<wchar_t>(units[0])) : -1;
            if (scan != -1 && (scan >> 8) == 0) {
                v.push_back(key_input(static_cast<WORD>(scan & 0xff), 0, down));
            } else {
                for (int i = 0; i < n; ++i) v.push_back(key_input(0, units[i], down));
            }
        }
        send(v);
    }

    void type(std::u32string_view text) override {
        std::vector<INPUT> v;
        for (const char32_t c : text) {
            WORD units[2];
            const int n = utf16_units(c, units);
            for (int i = 0; i < n; ++i) v.push_back(key_input(0, units[i], true));
            for (int i = 0; i < n; ++i) v.push_back(key_input(0, units[i], false));
            if (v.size() >= 256) send(v);
        }
        send(v);
    }

    // Unicode events change no layout: nothing to undo.
    void restore_keyboard() override {}
};

}  // namespace

std::unique_ptr<InputBackend> open_send_input() { return std::make_unique<SendInputBackend>(); }

}  // namespace tovrel::win
