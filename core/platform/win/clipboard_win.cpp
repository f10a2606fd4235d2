#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/platform/common/utf8_check.hpp"
#include "core/platform/win/utf16.hpp"
#include "core/platform/win/win_facilities.hpp"

namespace tovrel::win {
namespace {

constexpr UINT set_message = WM_APP + 1;
constexpr wchar_t window_class[] = L"TovrelClipboard";

// OpenClipboard fails while another program has it open: a few tries, then give up.
bool open_clipboard(HWND owner) {
    for (int i = 0; i < 10; ++i) {
        if (OpenClipboard(owner)) return true;
        Sleep(10);
    }
    return false;
}

// The clipboard's own thread with a message-only window: it hears WM_CLIPBOARDUPDATE and
// does every set, so the network thread never waits for another program.
class Win32Clipboard final : public Clipboard {
public:
    explicit Win32Clipboard(ClipboardChanged on_change) : on_change_(std::move(on_change)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        started_.wait(lock, [this] { return state_ != State::starting; });
        if (state_ == State::failed) {
            lock.unlock();
            thread_.join();
            throw std::runtime_error("cannot open the clipboard (" + error_ + ")");
        }
    }

    ~Win32Clipboard() override {
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        thread_.join();
    }

    void set_text(std::string text) override {
        if (text.size() > max_clipboard_text_bytes || !is_utf8(text)) return;
        {
            std::lock_guard lock(mu_);
            pending_ = std::move(text);  // only the newest matters
            has_pending_ = true;
        }
        PostMessageW(hwnd_, set_message, 0, 0);
    }

private:
    enum class State { starting, running, failed };

    void run() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Clipboard::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = window_class;
        RegisterClassExW(&wc);  // fails harmlessly when a second clipboard registered it
        HWND hwnd = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
        const bool ok = hwnd && AddClipboardFormatListener(hwnd);
        {
            std::lock_guard lock(mu_);
            hwnd_ = hwnd;
            state_ = ok ? State::running : State::failed;
            if (!ok) error_ = hwnd ? "AddClipboardFormatListener" : "CreateWindowEx";
        }
        started_.notify_all();
        if (!ok) {
            if (hwnd) DestroyWindow(hwnd);
            return;
        }
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Clipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
            case WM_CLIPBOARDUPDATE:
                if (self) self->changed(hwnd);
                return 0;
            case set_message:
                if (self) self->apply_set(hwnd);
                return 0;
            case WM_CLOSE:
                RemoveClipboardFormatListener(hwnd);
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(hwnd, message, w, l);
        }
    }

    void changed(HWND hwnd) {
        if (GetClipboardOwner() == hwnd) return;  // our own text, from the peer
        if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !open_clipboard(hwnd)) return;
        std::wstring text;
        bool too_big = false;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            // The size of the memory bounds the read: a text without its terminator stops there.
            const SIZE_T bytes = GlobalSize(data);
            if (bytes / sizeof(wchar_t) > max_clipboard_text_bytes) {
                too_big = true;
            } else if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
                const std::size_t units = bytes / sizeof(wchar_t);
                std::size_t n = 0;
                while (n < units && p[n] != L'\0') ++n;
                text.assign(p, n);
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        if (too_big) return;
        std::string utf8 = to_utf8(text);
        if (utf8.size() > max_clipboard_text_bytes || !is_utf8(utf8)) return;
        on_change_(std::move(utf8));
    }

    void apply_set(HWND hwnd) {
        std::string text;
        {
            std::lock_guard lock(mu_);
            if (!has_pending_) return;
            text = std::move(pending_);
            has_pending_ = false;
        }
        const std::wstring wide = to_utf16(text);
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
        if (!mem) return;
        if (auto* p = static_cast<wchar_t*>(GlobalLock(mem))) {
            std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            GlobalUnlock(mem);
        }
        if (!open_clipboard(hwnd)) {
            GlobalFree(mem);
            return;
        }
        EmptyClipboard();  // makes this window the owner
        if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
        CloseClipboard();
    }

    ClipboardChanged on_change_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable started_;
    State state_ = State::starting;
    std::string error_;
    HWND hwnd_ = nullptr;
    std::string pending_;
    bool has_pending_ = false;
};

}  // namespace

std::unique_ptr<Clipboard> open_win32_clipboard(ClipboardChanged on_change) {
    return std::make_unique<Win32Clipboard>(std::move(on_change));
}

}  // namespace tovrel::win
