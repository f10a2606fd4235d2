// The Windows platform layer on a real (Wine) desktop under Xvfb: capture of a window of
// known colours with the pointer drawn in, SendInput into a window of this test, and the
// clipboard both ways.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/win/platform_win.hpp"
#include "core/platform/win/utf16.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to `limit`, pumping nothing: the window has its own thread.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the limit true even if the system time is set during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// A top-most window on its own thread: four quadrants of known colours, and a record of
// the input messages it gets.
class TestWindow {
public:
    // In screen pixels: x from 100 to 499 and y from 80 to 379, so a pointer parked at (5, 5) is
    // outside.
    static constexpr int left = 100, top = 80, width = 400, height = 300;
    // Index i is column i % 2, row i / 2: top left, top right, bottom left, then white at bottom
    // right. Painting and the capture checks both rely on this order.
    static constexpr COLORREF colours[4] = {RGB(220, 20, 30), RGB(20, 200, 40), RGB(30, 40, 210), RGB(250, 250, 250)};

    struct Event {
        UINT message;
        WPARAM w;
        LPARAM l;
    };

    // Returns only once run() has either created the window or failed; a failure leaves hwnd()
    // null, which SetUp checks.
    TestWindow() {
        // Started in the body, not the initialiser list: thread_ is declared before mu_ and
        // ready_, which run() uses and which must exist by then.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return hwnd_ != nullptr || failed_; });
    }
    ~TestWindow() {
        // Only the thread that made a window may destroy it, so the close is posted. WM_CLOSE
        // leads to DestroyWindow, WM_DESTROY and PostQuitMessage, which ends the loop in run() and
        // lets the join return.
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    // Needs no lock: hwnd_ is written once, before the constructor returns.
    HWND hwnd() const { return hwnd_; }

    // Hands out a copy, so a test can walk it while the window's thread goes on appending.
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // Filters one snapshot and keeps the order of arrival.
    std::vector<Event> of(UINT message) {
        std::vector<Event> out;
        for (const auto& e : events())
            if (e.message == message) out.push_back(e);
        return out;
    }

private:
    void run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &TestWindow::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TovrelTestWindow";
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
        RegisterClassW(&wc);
        // WS_POPUP gives no frame, so client (0, 0) is screen (100, 80) and the quadrants need no
        // border offset. The last argument carries this object to proc().
        HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"tovrel test", WS_POPUP | WS_VISIBLE, left, top,
                                 width, height, nullptr, nullptr, wc.hInstance, this);
        {
            std::lock_guard lock(mu_);
            hwnd_ = h;
            // Kept apart from hwnd_, since a null handle alone would look the same as "not created
            // yet" and the constructor would wait for ever.
            failed_ = h == nullptr;
        }
        ready_.notify_all();
        if (!h) return;
        // Keyboard input goes to the focused window of the foreground thread, so the key tests
        // depend on these two calls.
        SetForegroundWindow(h);
        SetFocus(h);
        MSG msg;
        // Above zero, not just non-zero: WM_QUIT gives 0 and an error gives -1, and both must end
        // the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Makes the WM_CHAR messages out of key presses; the typing test reads those.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        // The object pointer arrives with this message and is stored for later ones. Messages sent
        // before it find a null self, so only cases that come after creation may use it.
        if (message == WM_NCCREATE)
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                for (int i = 0; i < 4; ++i) {
                    // For i = 1 this is (200, 0) to (400, 150), for i = 3 (200, 150) to (400,
                    // 300).
                    RECT r{(i % 2) * width / 2, (i / 2) * height / 2, (i % 2 + 1) * width / 2,
                           (i / 2 + 1) * height / 2};
                    HBRUSH b = CreateSolidBrush(colours[i]);
                    FillRect(dc, &r, b);
                    DeleteObject(b);
                }
                EndPaint(hwnd, &ps);
                return 0;
            }
            case WM_MOUSEMOVE:
            case WM_LBUTTONDOWN:
            case WM_LBUTTONUP:
            case WM_RBUTTONDOWN:
            case WM_RBUTTONUP:
            case WM_MBUTTONDOWN:
            case WM_MBUTTONUP:
            case WM_MOUSEWHEEL:
            case WM_KEYDOWN:
            case WM_KEYUP:
            case WM_CHAR: {
                // This runs on the window's thread while the test reads events_ from its own.
                std::lock_guard lock(self->mu_);
                self->events_.push_back({message, w, l});
                return 0;
            }
            case WM_CLOSE: DestroyWindow(hwnd); return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(hwnd, message, w, l);
        }
    }

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable ready_;
    HWND hwnd_ = nullptr;
    bool failed_ = false;
    std::vector<Event> events_;
};

// The window is a member, so it is already up when SetUp opens the platform, and it is destroyed
// before platform_.
class WindowsDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        platform_ = win::open_platform();
        ASSERT_TRUE(window_.hwnd());
        // Let the window map and paint before anything looks at it.
        std::this_thread::sleep_for(300ms);
    }
    std::unique_ptr<Platform> platform_;
    TestWindow window_;
};

std::uint32_t pixel(const BgrxFrame& f, int x, int y) {
    // The stride is in bytes and a pixel takes four, stored blue, green, red, unused. At stride
    // 5120, pixel (200, 155) is at 155 * 5120 + 800 = 794400.
    const std::uint8_t* p = f.data + static_cast<std::size_t>(y) * f.stride + static_cast<std::size_t>(x) * 4;
    // Same packing as COLORREF, so the result compares directly with colours[i].
    return RGB(p[2], p[1], p[0]);
}

TEST_F(WindowsDesktop, CaptureSeesTheWindowAndThePointer) {
    auto capture = platform_->open_capture();
    const Monitor m = capture->monitor();
    EXPECT_EQ(m, (Monitor{0, 0, 1280, 800}));  // the Xvfb screen
    SetCursorPos(5, 5);                        // away from the window first

    // Each quadrant's centre has its colour, once Wine has painted it.
    auto quadrants_right = [&](const BgrxFrame& f) {
        for (int i = 0; i < 4; ++i) {
            // The centres are (200, 155), (400, 155), (200, 305) and (400, 305).
            const int x = TestWindow::left + (i % 2) * TestWindow::width / 2 + TestWindow::width / 4;
            const int y = TestWindow::top + (i / 2) * TestWindow::height / 2 + TestWindow::height / 4;
            if (pixel(f, x, y) != TestWindow::colours[i]) return false;
        }
        return true;
    };
    // Outlives the lambda, so the size checks below look at the very frame that had the right
    // colours.
    BgrxFrame f;
    ASSERT_TRUE(wait_until([&] {
        f = capture->capture(m);
        return quadrants_right(f);
    })) << "the window's colours never showed";
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 800);
    EXPECT_EQ(f.stride, 1280 * 4);

    // The pointer over the white quadrant: the capture shows it there (dark pixels near the
    // hot spot), and the quadrant is white again once it has gone.
    const int px = TestWindow::left + 3 * TestWindow::width / 4, py = TestWindow::top + 3 * TestWindow::height / 4;
    SetCursorPos(px, py);
    // Counts pixels that are not exactly white in the 16 by 16 block right of and below the hot
    // spot, where the arrow lies. More than 10 of the 256 must differ.
    auto pointer_drawn = [&](const BgrxFrame& g) {
        int dark = 0;
        for (int y = py; y < py + 16; ++y)
            for (int x = px; x < px + 16; ++x) dark += pixel(g, x, y) != TestWindow::colours[3];
        return dark > 10;
    };
    EXPECT_TRUE(wait_until([&] { return pointer_drawn(capture->capture(m)); })) << "no pointer in the picture";
    SetCursorPos(5, 5);
    EXPECT_TRUE(wait_until([&] { return !pointer_drawn(capture->capture(m)); }));
}

// GDI says nothing of what changed: the capture compares with the picture before. A still
// screen is no change; hiding the window changes its rows alone; a pointer move redraws just
// the rows it left and the rows it went to.
TEST_F(WindowsDesktop, CaptureTellsWhichRowsChanged) {
    auto capture = platform_->open_capture();
    const Monitor m = capture->monitor();
    SetCursorPos(5, 5);
    // Each changed span must lie wholly inside one allowed span. "Everything changed" and "nothing
    // changed" both fail, so a capture that cannot tell rows apart does not pass.
    auto only_within = [](const ChangedRows& rows, std::initializer_list<RowSpan> allowed) {
        if (rows.all() || rows.none()) return false;
        for (const RowSpan& s : rows.spans()) {
            bool inside = false;
            for (const RowSpan& a : allowed) inside = inside || (s.top >= a.top && s.bottom <= a.bottom);
            if (!inside) return false;
        }
        return true;
    };

    capture->capture(m);
    EXPECT_TRUE(capture->changed_rows().all()) << "the first picture is all new";
    // Each round takes a new picture to compare with, until nothing has changed since the latest
    // one.
    ASSERT_TRUE(wait_until([&] {
        capture->capture(m);
        return !capture->changed_since_capture();
    })) << "the screen never stood still";
    capture->capture(m);
    EXPECT_TRUE(capture->changed_rows().none());
    EXPECT_FALSE(capture->update_pointer()) << "the pointer did not move";

    // Rows 40 to 390: the window's own 80 to 380 with some room on both sides.
    const RowSpan window_rows{TestWindow::top - 40, TestWindow::top + TestWindow::height + 10};
    ShowWindow(window_.hwnd(), SW_HIDE);
    // Only asks, without capturing, so the next capture still compares with the picture that had
    // the window in it.
    ASSERT_TRUE(wait_until([&] { return capture->changed_since_capture(); })) << "hiding the window went unseen";
    capture->capture(m);
    EXPECT_TRUE(only_within(capture->changed_rows(), {window_rows}));
    ShowWindow(window_.hwnd(), SW_SHOW);
    // Settles again, so that the pointer move below is the only difference left.
    ASSERT_TRUE(wait_until([&] {
        capture->capture(m);
        return !capture->changed_since_capture();
    }));

    const int py = TestWindow::top + TestWindow::height / 2;
    SetCursorPos(TestWindow::left + 50, py);
    std::optional<BgrxFrame> moved;
    ASSERT_TRUE(wait_until([&] { return (moved = capture->update_pointer()).has_value(); })) << "the move went unseen";
    // The pointer left y = 5, within rows 0 to 80, and went to y = 230, within 190 to 310.
    EXPECT_TRUE(only_within(capture->changed_rows(), {{0, 80}, {py - 40, py + 80}}));
    EXPECT_FALSE(capture->changed_since_capture()) << "a pointer move is no change of the screen";
}

TEST_F(WindowsDesktop, InputReachesTheWindow) {
    auto input = platform_->open_input();
    EXPECT_EQ(input->monitor(), (Monitor{0, 0, 1280, 800}));

    // Absolute moves land on the pixel asked for, corners of the desktop included.
    for (const POINT at : {POINT{150, 120}, POINT{0, 0}, POINT{1279, 799}, POINT{333, 222}}) {
        input->move_pointer(at.x, at.y);
        POINT now{};
        EXPECT_TRUE(wait_until([&] { return GetCursorPos(&now) && now.x == at.x && now.y == at.y; }))
            << at.x << "," << at.y << " went to " << now.x << "," << now.y;
    }
    // Beyond the desktop: clamped to its edge.
    input->move_pointer(5000, -50);
    // Each axis is clamped by itself: 5000 becomes 1279 and -50 becomes 0.
    POINT now{};
    EXPECT_TRUE(wait_until([&] { return GetCursorPos(&now) && now.x == 1279 && now.y == 0; }));

    input->move_pointer(TestWindow::left + 50, TestWindow::top + 40);
    // Buttons and wheel go to the window under the pointer, so the move must have arrived before
    // they are sent.
    ASSERT_TRUE(wait_until([&] { return !window_.of(WM_MOUSEMOVE).empty(); }));
    window_.clear();
    for (const MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
        input->button(b, true);
        input->button(b, false);
    }
    input->scroll(2);
    input->scroll(-1);
    // scroll(2) comes as two messages of one notch and scroll(-1) as one, three in all. They were
    // sent after the buttons, so the button messages are in by now too.
    ASSERT_TRUE(wait_until([&] { return window_.of(WM_MOUSEWHEEL).size() == 3; }));
    std::vector<UINT> buttons;
    for (const auto& e : window_.events())
        if (e.message != WM_MOUSEMOVE && e.message != WM_MOUSEWHEEL) buttons.push_back(e.message);
    EXPECT_EQ(buttons, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN,
                                          WM_MBUTTONUP}));
    const auto wheel = window_.of(WM_MOUSEWHEEL);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].w), WHEEL_DELTA);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[2].w), -WHEEL_DELTA);

    // Named keys as virtual keys; characters of the layout as their keys, others and
    // typed text as Unicode (Thai, and an emoji as a surrogate pair).
    window_.clear();
    // The virtual key of a letter is its upper-case code, so 'a' is expected as 'A' without any
    // shift.
    const struct {
        InputKey key;
        UINT vk;
    } keys[] = {{NamedKey::f5, VK_F5},          {NamedKey::enter, VK_RETURN}, {NamedKey::page_down, VK_NEXT},
                {NamedKey::delete_, VK_DELETE}, {NamedKey::shift, VK_SHIFT},  {char32_t{'a'}, 'A'}};
    for (const auto& k : keys) {
        input->key(k.key, true);
        input->key(k.key, false);
    }
    // A release follows its press, so once all the releases are in, the presses are too.
    ASSERT_TRUE(wait_until([&] { return window_.of(WM_KEYUP).size() >= std::size(keys); }));
    std::vector<UINT> downs;
    for (const auto& e : window_.of(WM_KEYDOWN)) downs.push_back(static_cast<UINT>(e.w));
    std::vector<UINT> want;
    for (const auto& k : keys) want.push_back(k.vk);
    EXPECT_EQ(downs, want);

    // Drops the WM_CHAR messages that Enter and 'a' left behind, which would spoil the text
    // compared below.
    window_.clear();
    const std::u32string text = U"a\u0E17\u0E14 \U0001F600!";
    input->type(text);
    input->key(char32_t{0x0E2A}, true);  // a Thai letter pressed as a key: Unicode too
    input->key(char32_t{0x0E2A}, false);
    // Eight UTF-16 units, one WM_CHAR each: the emoji takes two, and the last is the letter sent
    // through key().
    const std::wstring want_chars = L"a\u0E17\u0E14 \xD83D\xDE00!\u0E2A";
    std::wstring chars;
    EXPECT_TRUE(wait_until([&] {
        // Rebuilt from the whole record at each poll; appending to the last try would repeat
        // characters.
        chars.clear();
        for (const auto& e : window_.of(WM_CHAR)) chars += static_cast<wchar_t>(e.w);
        return chars == want_chars;
    })) << win::to_utf8(chars);
}

// The clipboard: another program's text reaches the callback (Thai intact); text set here
// reaches other programs and is not reported back.
TEST_F(WindowsDesktop, ClipboardBothWays) {
    // Declared before the clipboard, so the lock and the list outlive the callback that refers to
    // them.
    std::mutex mu;
    std::vector<std::string> heard;
    auto clipboard = platform_->open_clipboard([&](std::string t) {
        std::lock_guard lock(mu);
        heard.push_back(std::move(t));
    });
    auto heard_now = [&] {
        std::lock_guard lock(mu);
        return heard;
    };
    auto put = [](const std::wstring& text) {
        // Opening fails while another program holds the clipboard, so it is tried up to 50 times,
        // 10 ms apart.
        for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(10);
        EmptyClipboard();
        // The format needs movable memory and a terminating null: L"second" takes 7 units, 14
        // bytes.
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
        std::memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(mem);
        // The system owns the memory once this succeeds, so it is not freed here.
        SetClipboardData(CF_UNICODETEXT, mem);
        CloseClipboard();
    };
    auto get = []() -> std::wstring {
        std::wstring out;
        for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(10);
        // The handle stays the clipboard's: the text is copied out before closing, and nothing is
        // freed. Without text the result is empty.
        if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
            out = static_cast<const wchar_t*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
        return out;
    };

    const std::string thai = "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5";  // สวัสดี
    put(win::to_utf16(thai));
    ASSERT_TRUE(wait_until([&] { return heard_now() == std::vector<std::string>{thai}; }));

    clipboard->set_text("from the peer \xf0\x9f\x98\x80");
    EXPECT_TRUE(wait_until([&] { return get() == L"from the peer \xD83D\xDE00"; }));
    clipboard->set_text("bad \xff utf-8");                                // ignored
    clipboard->set_text(std::string(max_clipboard_text_bytes + 1, 'x'));  // ignored
    // That nothing happens cannot be polled for, so this gives a wrong change or echo a fixed time
    // to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(get(), L"from the peer \xD83D\xDE00");
    EXPECT_EQ(heard_now().size(), 1u) << "our own text came back";

    // Another program's text must still be heard after our own was held back.
    put(L"second");
    EXPECT_TRUE(wait_until([&] { return heard_now().size() == 2 && heard_now()[1] == "second"; }));
}

}  // namespace
}  // namespace tovrel
