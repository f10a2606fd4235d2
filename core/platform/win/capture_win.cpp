#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/common/row_compare.hpp"
#include "core/platform/win/platform_win.hpp"
#include "core/platform/win/win_facilities.hpp"

namespace tovrel::win {
namespace {

template <typename T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** out() { return &p; }
};

// Where the pointer is and what it looks like: a change is a reason to draw it again.
struct PointerState {
    bool showing = false;
    POINT at{};
    HCURSOR look = nullptr;
    bool operator==(const PointerState& o) const {
        return showing == o.showing && at.x == o.at.x && at.y == o.at.y && look == o.look;
    }
};

PointerState pointer_now() {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return {};
    return {true, ci.ptScreenPos, ci.hCursor};
}

// A 32-bit top-down DIB section selected into a memory device context: GDI copies the
// screen into it, DXGI frames are copied into it, and the pointer is drawn on it.
class Canvas {
public:
    explicit Canvas(HDC screen) : screen_(screen) {
        memory_ = CreateCompatibleDC(screen_);
        if (!memory_) throw std::runtime_error("cannot open the screen (CreateCompatibleDC)");
    }
    ~Canvas() {
        if (bitmap_) {
            SelectObject(memory_, old_);
            DeleteObject(bitmap_);
        }
        DeleteDC(memory_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void resize(int w, int h) {
        if (w == width_ && h == height_ && bitmap_) return;
        if (bitmap_) {
            SelectObject(memory_, old_);
            DeleteObject(bitmap_);
            bitmap_ = nullptr;
        }
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;  // top row first
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        bitmap_ = CreateDIBSection(screen_, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (!bitmap_) throw std::runtime_error("cannot make a picture of the screen (CreateDIBSection)");
        old_ = SelectObject(memory_, bitmap_);
        width_ = w;
        height_ = h;
    }

    HDC dc() const { return memory_; }
    std::uint8_t* bits() const { return static_cast<std::uint8_t*>(bits_); }
    int width() const { return width_; }
    int height() const { return height_; }

    // The pointer as the user sees it, when it shows; the rows it covers.
    RowSpan draw_pointer(const Monitor& m, const PointerState& p) {
        ICONINFO ii{};
        if (!p.showing || !GetIconInfo(p.look, &ii)) return {};
        const int x = p.at.x - static_cast<int>(ii.xHotspot) - m.left;
        const int y = p.at.y - static_cast<int>(ii.yHotspot) - m.top;
        // A monochrome pointer's mask is twice its height: counting it whole errs on the safe side.
        BITMAP bm{};
        int tall = GetSystemMetrics(SM_CYCURSOR);
        if (GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm))
            tall = std::max(tall, static_cast<int>(bm.bmHeight));
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        DrawIconEx(memory_, x, y, p.look, 0, 0, 0, nullptr, DI_NORMAL);
        GdiFlush();
        return {std::clamp(y, 0, height_), std::clamp(y + tall, 0, height_)};
    }

    BgrxFrame frame() const { return BgrxFrame{width_, height_, width_ * 4, bits()}; }

private:
    HDC screen_;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0, height_ = 0;
};

// What a capture hands out: the screen as captured (kept without the pointer, to compare the
// next one with) with the pointer drawn over, and the rows that differ from the picture before.
class Picture {
public:
    explicit Picture(HDC screen) : canvas_(screen) {}

    // Whether `screen` differs from the screen of the picture handed out last.
    bool differs(const BgrxFrame& screen) const { return !differing_rows(kept_frame(), screen).none(); }

    BgrxFrame show(const BgrxFrame& screen, const Monitor& m) {
        changed_ = differing_rows(kept_frame(), screen);
        if (canvas_.width() != screen.width || canvas_.height() != screen.height) changed_.add_all();
        kept_.resize(static_cast<std::size_t>(screen.width) * screen.height * 4);
        kept_width_ = screen.width;
        kept_height_ = screen.height;
        // Only the rows that differ are copied, here and onto the canvas.
        copy_rows(kept_.data(), screen.data, screen.stride, changed_);
        return redraw(m);
    }

    // The same screen with the pointer where it is now, when it moved or changed its look.
    std::optional<BgrxFrame> move_pointer(const Monitor& m) {
        if (kept_.empty() || pointer_now() == pointer_) return std::nullopt;
        changed_.clear();
        return redraw(m);
    }

    const ChangedRows& changed() const { return changed_; }

private:
    BgrxFrame kept_frame() const {
        return {kept_width_, kept_height_, kept_width_ * 4, kept_.empty() ? nullptr : kept_.data()};
    }
    void copy_rows(std::uint8_t* to, const std::uint8_t* from, int from_stride, const ChangedRows& rows) const {
        const auto row = static_cast<std::size_t>(kept_width_) * 4;
        auto copy = [&](RowSpan s) {
            for (int y = std::max(s.top, 0); y < std::min(s.bottom, kept_height_); ++y)
                std::memcpy(to + y * row, from + static_cast<std::ptrdiff_t>(y) * from_stride, row);
        };
        if (rows.all()) return copy({0, kept_height_});
        for (const RowSpan& s : rows.spans()) copy(s);
    }

    BgrxFrame redraw(const Monitor& m) {
        canvas_.resize(kept_width_, kept_height_);
        // The screen where it changed and where the pointer was (drawing it twice would blend it twice).
        ChangedRows restore = changed_;
        restore.add(pointer_rows_);
        copy_rows(canvas_.bits(), kept_.data(), kept_width_ * 4, restore);
        // The pointer's rows change only when it moved or changed its look; the screen's own
        // changes under it are already counted.
        const PointerState now = pointer_now();
        const bool moved = !(now == pointer_);
        if (moved) changed_.add(pointer_rows_);
        pointer_rows_ = canvas_.draw_pointer(m, now);
        if (moved) changed_.add(pointer_rows_);
        pointer_ = now;
        return canvas_.frame();
    }

    Canvas canvas_;
    std::vector<std::uint8_t> kept_;
    int kept_width_ = 0, kept_height_ = 0;
    PointerState pointer_;
    RowSpan pointer_rows_;
    ChangedRows changed_ = ChangedRows::everything();
};

// The screen's device context, for the life of a capture.
struct ScreenDc {
    ScreenDc() : dc(GetDC(nullptr)) {
        if (!dc) throw std::runtime_error("cannot open the screen (GetDC)");
    }
    ~ScreenDc() { ReleaseDC(nullptr, dc); }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC dc;
};

// GDI: the screen copied into a canvas, then shown with the pointer drawn over. GDI cannot
// tell what changed, so a copy is compared with the one before; asking whether anything
// changed takes the copy that the capture after it then uses.
class GdiCapture final : public ScreenCapture {
public:
    GdiCapture() : shot_(screen_.dc), picture_(screen_.dc) {}

    Monitor monitor() override { return primary_monitor(); }

    BgrxFrame capture(const Monitor& m) override {
        if (m.width <= 0 || m.height <= 0) throw std::runtime_error("empty monitor");
        if (!fresh_ || shot_.width() != m.width || shot_.height() != m.height || m.left != shot_at_.left ||
            m.top != shot_at_.top)
            copy_screen(m);
        fresh_ = false;
        return picture_.show(shot_.frame(), m);
    }

    bool changed_since_capture() override {
        if (shot_.width() <= 0) return true;
        try {
            copy_screen(shot_at_);
        } catch (const std::exception&) {
            return true;  // the capture then says why
        }
        fresh_ = true;
        return picture_.differs(shot_.frame());
    }

    std::optional<BgrxFrame> update_pointer() override { return picture_.move_pointer(shot_at_); }

    ChangedRows changed_rows() const override { return picture_.changed(); }

private:
    void copy_screen(const Monitor& m) {
        fresh_ = false;
        shot_.resize(m.width, m.height);
        if (!BitBlt(shot_.dc(), 0, 0, m.width, m.height, screen_.dc, m.left, m.top, SRCCOPY | CAPTUREBLT))
            throw std::runtime_error("screen capture failed (BitBlt)");
        GdiFlush();
        shot_at_ = m;
    }

    ScreenDc screen_;
    Canvas shot_;  // the screen alone
    Monitor shot_at_;
    bool fresh_ = false;  // shot_ was taken by changed_since_capture() and not shown yet
    Picture picture_;
};

// DXGI desktop duplication of the primary output: frames come from the compositor; the
// pointer is drawn in by GDI over a copy.
class DxgiCapture final : public ScreenCapture {
public:
    // Throws std::runtime_error saying which step failed.
    DxgiCapture() : picture_(screen_.dc) {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};
        HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION,
                                       device_.out(), nullptr, context_.out());
        check(hr, "D3D11CreateDevice");
        Com<IDXGIDevice> dxgi;
        check(device_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.out())), "IDXGIDevice");
        Com<IDXGIAdapter> adapter;
        check(dxgi->GetAdapter(adapter.out()), "GetAdapter");
        Com<IDXGIOutput> output;
        check(adapter->EnumOutputs(0, output.out()), "EnumOutputs");
        Com<IDXGIOutput1> output1;
        check(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.out())), "IDXGIOutput1");
        check(output1->DuplicateOutput(device_.p, duplication_.out()), "DuplicateOutput");
    }

    Monitor monitor() override { return primary_monitor(); }

    BgrxFrame capture(const Monitor& m) override {
        // Duplication ends with a desktop switch (UAC, the lock screen) or a mode change:
        // GDI from then on, which sees what the session may see.
        if (fallback_) return fallback_->capture(m);
        try {
            return duplicate(m);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "screen capture: GDI from now on (DXGI desktop duplication stopped: %s)\n", e.what());
            fallback_ = open_gdi_capture();
            return fallback_->capture(m);
        }
    }

    bool changed_since_capture() override { return true; }

    ChangedRows changed_rows() const override { return fallback_ ? fallback_->changed_rows() : picture_.changed(); }

private:
    BgrxFrame duplicate(const Monitor& m) {
        DXGI_OUTDUPL_FRAME_INFO info{};
        Com<IDXGIResource> resource;
        HRESULT hr = duplication_->AcquireNextFrame(have_frame_ ? 0 : 500, &info, resource.out());
        if (hr == DXGI_ERROR_WAIT_TIMEOUT && have_frame_) return with_pointer(m);
        check(hr, "AcquireNextFrame");
        Com<ID3D11Texture2D> texture;
        hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.out()));
        if (SUCCEEDED(hr)) hr = copy_out(texture.p);
        duplication_->ReleaseFrame();
        check(hr, "copying the frame");
        have_frame_ = true;
        return with_pointer(m);
    }

    static void check(HRESULT hr, const char* step) {
        if (FAILED(hr)) {
            char code[16];
            std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
            throw std::runtime_error(std::string(step) + " failed (0x" + code + ")");
        }
    }

    HRESULT copy_out(ID3D11Texture2D* texture) {
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (!staging_.p || desc.Width != static_cast<UINT>(width_) || desc.Height != static_cast<UINT>(height_)) {
            if (staging_.p) staging_.p->Release(), staging_.p = nullptr;
            D3D11_TEXTURE2D_DESC s = desc;
            s.Usage = D3D11_USAGE_STAGING;
            s.BindFlags = 0;
            s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            s.MiscFlags = 0;
            s.MipLevels = 1;
            s.ArraySize = 1;
            s.SampleDesc = {1, 0};
            if (HRESULT hr = device_->CreateTexture2D(&s, nullptr, staging_.out()); FAILED(hr)) return hr;
            width_ = static_cast<int>(desc.Width);
            height_ = static_cast<int>(desc.Height);
        }
        context_->CopyResource(staging_.p, texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (HRESULT hr = context_->Map(staging_.p, 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) return hr;
        pixels_.resize(static_cast<std::size_t>(width_) * height_ * 4);
        for (int y = 0; y < height_; ++y)
            std::memcpy(pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * 4,
                        static_cast<const std::uint8_t*>(mapped.pData) + static_cast<std::size_t>(y) * mapped.RowPitch,
                        static_cast<std::size_t>(width_) * 4);
        context_->Unmap(staging_.p, 0);
        return S_OK;
    }

    // The last frame with the pointer drawn where it is now.
    BgrxFrame with_pointer(const Monitor& m) {
        return picture_.show(BgrxFrame{width_, height_, width_ * 4, pixels_.data()}, m);
    }

    ScreenDc screen_;
    Picture picture_;
    std::unique_ptr<ScreenCapture> fallback_;

    Com<ID3D11Device> device_;
    Com<ID3D11DeviceContext> context_;
    Com<IDXGIOutputDuplication> duplication_;
    Com<ID3D11Texture2D> staging_;
    std::vector<std::uint8_t> pixels_;
    int width_ = 0, height_ = 0;
    bool have_frame_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapture> open_gdi_capture() { return std::make_unique<GdiCapture>(); }

std::unique_ptr<ScreenCapture> open_screen_capture() {
    try {
        auto dxgi = std::make_unique<DxgiCapture>();
        std::fprintf(stderr, "screen capture: DXGI desktop duplication\n");
        return dxgi;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "screen capture: GDI (DXGI desktop duplication unavailable: %s)\n", e.what());
    }
    return open_gdi_capture();
}

}  // namespace tovrel::win
