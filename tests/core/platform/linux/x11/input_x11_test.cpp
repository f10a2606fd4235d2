// The injector on a private X server: pointer, buttons, wheel and keys as another
// client on that display receives them.
#include <gtest/gtest.h>  // before Xlib, whose None macro it would trip over

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/linux/x11/platform_x11.hpp"
#include "core/share/input_injector.hpp"
#include "x_error_guard.hpp"
#include "xvfb.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A private display with a focused window that records what reaches it.
class Desk : public ::testing::Test {
protected:
    // A fixture object is built for each test, so every test has a server to itself. The server
    // member is destroyed after TearDown, so the connection in d closes while the server still
    // runs.
    tovrel::test::Xvfb xvfb{"1280x1024x24"};
    Display* d = nullptr;
    Window window = 0;
    int monitors_made = 0;  // a monitor name can be given only once

    void SetUp() override {
        d = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(d, nullptr);
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
        // The masks are chosen before the window is mapped; selected later, the MapNotify that
        // SetUp waits for could already have passed.
        XSelectInput(d, window, KeyPressMask | ButtonPressMask | StructureNotifyMask);
        XMapWindow(d, window);
        // Bounded: a window that is never mapped fails the test instead of hanging it.
        const auto mapped_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (XEvent event{};;) {
            // XNextEvent blocks on an empty queue, so it is called only once XPending has counted
            // an event. That keeps the loop coming back to the deadline check.
            if (XPending(d)) {
                XNextEvent(d, &event);
                if (event.type == MapNotify) break;
                continue;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), mapped_by) << "waited 10 s for the test window to be mapped";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The X server refuses focus for a window that is not viewable, hence the wait above. The
        // XSync then makes sure the focus is in place before an injector on another connection
        // sends keys.
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);
    }

    void TearDown() override { XCloseDisplay(d); }

    // The injector opens the display by name on a connection of its own, so what a test reads
    // through d has really passed through the server.
    std::unique_ptr<tovrel::InputInjector> make_injector() {
        return std::make_unique<tovrel::InputInjector>(tovrel::x11::open_platform(xvfb.display())->open_input());
    }

    // Applies the events; returns what they wrote to stdout.
    static std::string apply(tovrel::InputInjector& injector, const std::vector<Json>& events) {
        ::testing::internal::CaptureStdout();
        // Events go in one at a time, in order, while stdout is captured. An empty result
        // therefore means the injector printed no error for any of them.
        for (const auto& ev : events) injector.apply(ev);
        return ::testing::internal::GetCapturedStdout();
    }

    // Key presses received so far, each as the keysym the window's client reads.
    std::vector<KeySym> key_presses() {
        std::vector<KeySym> keysyms;
        // The round trip brings in the events the server has already sent, and False keeps them
        // queued. Without it XPending could find nothing yet.
        XSync(d, False);
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            // Draining the queue also throws away button events, just as button_presses() throws
            // away keys. A test that needs both cannot get them by calling one after the other.
            if (event.type != KeyPress) continue;
            KeySym keysym = NoSymbol;
            char text[16];
            // The lookup applies the modifier state stored in the event: the A key gives XK_A
            // while Shift is down and XK_a otherwise.
            XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            keysyms.push_back(keysym);
        }
        return keysyms;
    }

    std::vector<unsigned> button_presses() {
        std::vector<unsigned> buttons;
        XSync(d, False);
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
        }
        return buttons;
    }

    struct Pointer {
        int x, y;
        unsigned mask;
    };
    // Asks the server for the current state instead of reading events, so it works wherever the
    // pointer is. Coordinates are relative to the root window; the mask holds modifiers in its low
    // byte and buttons from bit 8 up.
    Pointer pointer() {
        Window root, child;
        int x, y, wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y, mask};
    }

    // Defines a monitor with no outputs attached, which lets a test place the primary area
    // anywhere on the virtual screen. The XSync has the server process it before the injector
    // looks.
    void set_primary_monitor(int left, int top, int w, int h) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
        monitor->name = XInternAtom(d, ("TEST-MONITOR-" + std::to_string(++monitors_made)).c_str(), False);
        monitor->primary = True;
        monitor->x = left;
        monitor->y = top;
        monitor->width = w;
        monitor->height = h;
        monitor->mwidth = w / 4;
        monitor->mheight = h / 4;
        XRRSetMonitor(d, DefaultRootWindow(d), monitor);
        XSync(d, False);
        XRRFreeMonitors(monitor);
    }

    // Copies the server's whole table, a row of per keysyms for each keycode: keycodes 8 to 255
    // with 7 keysyms each would give 248 * 7 = 1736 entries. Comparing two copies shows any
    // keycode left remapped.
    std::vector<KeySym> keyboard_mapping() {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(d, &min, &max);
        KeySym* syms = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
        std::vector<KeySym> all(syms, syms + size_t(max - min + 1) * per);
        XFree(syms);
        return all;
    }

    // The 32 bytes are 256 bits, one for each keycode, so a single nonzero byte means some key is
    // down.
    bool any_key_down() {
        char keys[32];
        XQueryKeymap(d, keys);
        for (char k : keys)
            if (k) return true;
        return false;
    }
};

// Characters as the client reads them.
std::u32string as_text(const std::vector<KeySym>& keysyms) {
    std::u32string text;
    // Shift presses are dropped because capitals and signs may need them. Another key without a
    // character converts to 0 and stays in the text, so a stray one still fails the comparison.
    for (KeySym k : keysyms)
        if (k != XK_Shift_L) text += char32_t(xkb_keysym_to_utf32(xkb_keysym_t(k)));
    return text;
}

// Positions are fractions of the monitor, added to its corner and cut to whole pixels: 0.3337 *
// 1000 = 333.7 gives 100 + 333 = 433, and 0.9999 * 600 = 599.94 gives 50 + 599 = 649.
TEST_F(Desk, MovesThePointerWithinTheFirstMonitorLookedUpEachTime) {
    auto injector = make_injector();
    set_primary_monitor(100, 50, 1000, 600);
    struct {
        double x, y;
        int px, py;
    } cases[] = {{0, 0, 100, 50}, {0.5, 0.25, 600, 200}, {0.3337, 0.9999, 433, 649}, {1, 1, 1100, 650}};
    for (const auto& c : cases) {
        EXPECT_EQ(apply(*injector, {{{"t", "mm"}, {"x", c.x}, {"y", c.y}}}), "");
        Pointer p = pointer();
        EXPECT_EQ(p.x, c.px) << c.x;
        EXPECT_EQ(p.y, c.py) << c.y;
    }
    // The same injector must now use the new area: 200 + 0.5 * 500 = 450. The old one would give x
    // = 600 but the same y of 350, so x is what tells them apart.
    set_primary_monitor(200, 100, 500, 500);
    apply(*injector, {{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}});
    EXPECT_EQ(pointer().x, 450);
    EXPECT_EQ(pointer().y, 350);
}

// The 0xff00 mask keeps the button bits and ignores modifiers; Button1Mask is 0x100.
TEST_F(Desk, PressesAndReleasesButtonsAndRefusesUnknownOnes) {
    auto injector = make_injector();
    struct {
        const char* name;
        unsigned mask;
    } buttons[] = {{"left", Button1Mask}, {"middle", Button2Mask}, {"right", Button3Mask}};
    for (const auto& b : buttons) {
        apply(*injector, {{{"t", "md"}, {"b", b.name}}});
        EXPECT_EQ(pointer().mask & 0xff00u, b.mask) << b.name;
        apply(*injector, {{{"t", "mu"}, {"b", b.name}}});
        EXPECT_EQ(pointer().mask & 0xff00u, 0u) << b.name;
    }
    // A message without "b" means the left button, for press and release alike.
    apply(*injector, {{{"t", "md"}}});
    EXPECT_EQ(pointer().mask & 0xff00u, unsigned(Button1Mask));
    apply(*injector, {{{"t", "mu"}}});

    // An unknown name must print exactly one line with the error prefix and press nothing, rather
    // than fall back to left.
    std::string out = apply(*injector, {{{"t", "md"}, {"b", "thumb"}}});
    EXPECT_EQ(out.rfind("input err: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(pointer().mask & 0xff00u, 0u);
}

TEST_F(Desk, TurnsTheWheelUpForPositiveSteps) {
    auto injector = make_injector();
    // Wheel clicks go to the window under the pointer, not the focused one. On the 1280 by 1024
    // screen 0.05 is about (64, 51), inside the 400 by 300 window.
    apply(*injector, {{{"t", "mm"}, {"x", 0.05}, {"y", 0.05}}});
    button_presses();
    // Each step is one click: 2 gives button 4 twice, -1 gives button 5 once, and a message
    // without "dy" gives none.
    apply(*injector, {{{"t", "mw"}, {"dy", 2}}, {{"t", "mw"}, {"dy", -1}}, {{"t", "mw"}}});
    EXPECT_EQ(button_presses(), (std::vector<unsigned>{4, 4, 5}));
}

TEST_F(Desk, KeyNamesFromTheViewerReachTheFocusedWindow) {
    auto injector = make_injector();
    struct {
        const char* name;
        KeySym keysym;
    } keys[] = {
        {"a", XK_a},
        {" ", XK_space},
        {"1", XK_1},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},
        {"Home", XK_Home},
        {"End", XK_End},
        {"Insert", XK_Insert},
        {"F5", XK_F5},
        {"F12", XK_F12},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"PageUp", XK_Prior},
        {"PageDown", XK_Next},
        {"Control", XK_Control_L},
        {"Alt", XK_Alt_L},
        {"Meta", XK_Super_L},
        {"ContextMenu", XK_Menu},
        {"PrintScreen", XK_Print},
        {"Pause", XK_Pause},
        {"AltGraph", XK_ISO_Level3_Shift},
        {"Shift", XK_Shift_L},
    };
    std::vector<KeySym> expected;
    // Each key is released before the next is pressed, so modifiers in the list do not alter later
    // keysyms. The exact comparison below also catches extra presses.
    for (const auto& k : keys) {
        EXPECT_EQ(apply(*injector, {{{"t", "kd"}, {"k", k.name}}, {{"t", "ku"}, {"k", k.name}}}), "") << k.name;
        expected.push_back(k.keysym);
    }
    EXPECT_EQ(key_presses(), expected);
    EXPECT_FALSE(any_key_down());
}

TEST_F(Desk, ShiftHeldByTheViewerGivesCapitals) {
    auto injector = make_injector();
    // Only one Shift press is expected: with Shift already held, "A" must not add another, and "b"
    // after the release must come out small.
    apply(*injector, {{{"t", "kd"}, {"k", "Shift"}},
                      {{"t", "kd"}, {"k", "A"}},
                      {{"t", "ku"}, {"k", "A"}},
                      {{"t", "ku"}, {"k", "Shift"}},
                      {{"t", "kd"}, {"k", "b"}},
                      {{"t", "ku"}, {"k", "b"}}});
    EXPECT_EQ(key_presses(), (std::vector<KeySym>{XK_Shift_L, XK_A, XK_b}));
}

TEST_F(Desk, CharactersMissingFromTheLayoutArePressedThroughSpareKeycodes) {
    auto injector = make_injector();
    auto before = keyboard_mapping();
    apply(*injector, {{{"t", "kd"}, {"k", "ก"}},
                      {{"t", "ku"}, {"k", "ก"}},
                      {{"t", "kd"}, {"k", "é"}},
                      {{"t", "ku"}, {"k", "é"}},
                      {{"t", "kd"}, {"k", "ก"}},
                      {{"t", "ku"}, {"k", "ก"}}});
    // Read before release_all(), because the lookup goes through the keyboard mapping and the
    // borrowed keycodes lose their characters once it is restored.
    EXPECT_EQ(as_text(key_presses()), U"กéก");
    injector->release_all();
    EXPECT_EQ(keyboard_mapping(), before);
}

TEST_F(Desk, TypesMixedTextExactly) {
    auto injector = make_injector();
    EXPECT_EQ(apply(*injector, {{{"t", "ty"}, {"s", "aB! สวัสดี Ü😀\n"}}}), "");
    auto presses = key_presses();
    // The newline arrives as Return, which is checked and removed here so that the rest compares
    // as plain text.
    EXPECT_EQ(presses.back(), XK_Return);
    presses.pop_back();
    EXPECT_EQ(as_text(presses), U"aB! สวัสดี Ü😀");
    EXPECT_FALSE(any_key_down());
}

TEST_F(Desk, ReleaseAllLeavesNothingDownAndTheLayoutAsItWas) {
    auto before = keyboard_mapping();
    {
        auto injector = make_injector();
        apply(*injector, {{{"t", "kd"}, {"k", "Control"}},
                          {{"t", "kd"}, {"k", "Shift"}},
                          {{"t", "kd"}, {"k", "ก"}},
                          {{"t", "md"}, {"b", "left"}}});
        // Shows that something really was held; otherwise the checks after release_all() would
        // pass without proving anything.
        EXPECT_TRUE(any_key_down());
        EXPECT_NE(pointer().mask & (ShiftMask | ControlMask | Button1Mask), 0u);
        injector->release_all();
        EXPECT_FALSE(any_key_down());
        EXPECT_EQ(pointer().mask, 0u);
        EXPECT_EQ(keyboard_mapping(), before);

        // The destructor releases as well.
        apply(*injector, {{{"t", "kd"}, {"k", "Alt"}}, {{"t", "md"}, {"b", "right"}}});
        EXPECT_TRUE(any_key_down());
    }
    // The injector went out of scope with Alt and the right button still down, so only its
    // destructor can have released them.
    EXPECT_FALSE(any_key_down());
    EXPECT_EQ(pointer().mask, 0u);
}

TEST(InputInjectorWithoutBackend, CannotBeCreated) {
    EXPECT_THROW(tovrel::InputInjector(nullptr), std::invalid_argument);
}

}  // namespace
