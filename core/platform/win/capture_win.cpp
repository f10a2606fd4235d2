#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

    // The pointer as the user sees it, where it is now, when it shows.
    void draw_pointer(const Monitor& m) {
        CURSORINFO ci{};
        ci.cbSize = sizeof ci;
        if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return;
        ICONINFO ii{};
        if (!GetIconInfo(ci.hCursor, &ii)) return;
        const int x = ci.ptScreenPos.x - static_cast<int>(ii.xHotspot) - m.left;
        const int y = ci.ptScreenPos.y - static_cast<int>(ii.yHotspot) - m.top;
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        DrawIconEx(memory_, x, y, ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
        GdiFlush();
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

// GDI: the screen copied into the canvas, then the pointer drawn over.
class GdiCapture final : public ScreenCapture {
public:
    GdiCapture() : canvas_(screen_.dc) {}

    Monitor monitor() override { return primary_monitor(); }

    BgrxFrame capture(const Monitor& m) override {
        if (m.width <= 0 || m.height <= 0) throw std::runtime_error("empty monitor");
        canvas_.resize(m.width, m.height);
        if (!BitBlt(canvas_.dc(), 0, 0, m.width, m.height, screen_.dc, m.left, m.top, SRCCOPY | CAPTUREBLT))
            throw std::runtime_error("screen capture failed (BitBlt)");
        canvas_.draw_pointer(m);
        return canvas_.frame();
    }

    // GDI cannot tell what changed.
    bool changed_since_capture() override { return true; }

private:
    ScreenDc screen_;
    Canvas canvas_;
};

// DXGI desktop duplication of the primary output: frames come from the compositor; the
// pointer is drawn in by GDI over a copy.
class DxgiCapture final : public ScreenCapture {
public:
    // Throws std::runtime_error saying which step failed.
    DxgiCapture() : canvas_(screen_.dc) {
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
        canvas_.resize(width_, height_);
        std::memcpy(canvas_.bits(), pixels_.data(), pixels_.size());
        canvas_.draw_pointer(m);
        return canvas_.frame();
    }

    ScreenDc screen_;
    Canvas canvas_;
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
