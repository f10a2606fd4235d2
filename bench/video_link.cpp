// The share loop on a throttled 4 Mbit/s link (the sharer's uplink), JPEG beside VP9:
// two sessions through an in-process tovrel-server, the sharer's screen drawn without a
// display (typing: one character every second frame on a 1920x1080 editor; scrolling: the
// busy page the other link benchmarks use). VP9 also to a viewer whose window shows
// 960x540. Prints pictures a second at the viewer, kbit/s on the link and the median
// frame; then the encoder's time a picture at each size, the same pictures encoded alone,
// and the two ways libyuv scales a picture down on its way to I420.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <libyuv.h>

#include "busy_screen.hpp"
#include "core/codec/video_codec.hpp"
#include "screen_workloads.hpp"
#include "share_over_link.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel;

// The editor of the typing workload, a character typed every second capture.
class TypingCapture : public ScreenCapture {
public:
    Monitor monitor() override { return {0, 0, bench::screen_w, bench::screen_h}; }
    BgrxFrame capture(const Monitor&) override {
        if (++n_ % 2 == 0) {
            const int col = (n_ / 2) % 200, line = 30 + (n_ / 400) % 20;
            bench::glyph(img_, 60 + 48 + col * 8, 60 + 32 + line * 18, char('a' + n_ % 26), 0x2e3440, 0xfdfdfd);
        }
        return {bench::screen_w, bench::screen_h, bench::screen_w * 4, img_.px.data()};
    }
    bool changed_since_capture() override { return true; }

private:
    bench::Bgrx img_ = bench::typing(0);
    int n_ = 0;
};

struct Run {
    double fps = 0, kbps = 0, median_kb = 0;
    int frames = 0;
};

constexpr int small_w = 960, small_h = 540;

template <class Capture>
Run share(bool video, std::chrono::seconds span, bool small_view = false) {
    test::ShareOverLink run(
        test::LinkShape{0, 4e6}, [](SessionOptions& o) { o.open_capture = [] { return std::make_unique<Capture>(); }; },
        [video](SessionOptions& o) { o.video.decode = video; });
    if (small_view) run.viewer().show_area(small_w, small_h);
    run.pair();
    run.watch(3s);  // the rate settles
    const auto got = run.watch(span);
    Run r;
    r.fps = test::frames_per_second(got);
    std::vector<double> kb;
    double bytes = 0;
    for (const auto& f : got) {
        kb.push_back(double(f.bytes) / 1000);
        bytes += double(f.bytes);
    }
    std::sort(kb.begin(), kb.end());
    r.median_kb = kb.empty() ? 0 : kb[kb.size() / 2];
    r.kbps = got.size() < 2 ? 0
                            : bytes * 8 / 1000 / std::chrono::duration<double>(got.back().at - got.front().at).count();
    r.frames = int(got.size());
    return r;
}

// The median time VP9 takes a picture of the workload (scaled first when smaller), at 2 Mbit/s.
template <class Capture>
double encode_ms(int width, int height) {
    Capture capture;
    const Monitor m = capture.monitor();
    VideoEncoder enc({.codec = video::Codec::vp9, .width = width, .height = height, .kbps = 2000});
    std::vector<double> ms;
    for (int i = 0; i < 150; ++i) {
        const BgrxFrame pic = capture.capture(m);
        const auto t0 = std::chrono::steady_clock::now();
        enc.encode(pic, i == 0);
        if (i >= 30)
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The two ways to a smaller I420 picture, median ms: scale the BGRX, then convert (what
// the encoder does), or convert the whole picture, then scale its planes.
std::pair<double, double> scale_ms(int w, int h) {
    test::ScrollingCapture capture;
    const Monitor m = capture.monitor();
    const int W = m.width, H = m.height;
    std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4), y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)),
        v(u.size()), Y(std::size_t(W) * H), U(std::size_t(W / 2) * (H / 2)), V(U.size());
    std::vector<double> first, second;
    for (int i = 0; i < 100; ++i) {
        const BgrxFrame p = capture.capture(m);
        auto t0 = std::chrono::steady_clock::now();
        libyuv::ARGBScale(p.data, p.stride, W, H, bgrx.data(), w * 4, w, h, libyuv::kFilterBox);
        libyuv::ARGBToI420(bgrx.data(), w * 4, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
        auto t1 = std::chrono::steady_clock::now();
        libyuv::ARGBToI420(p.data, p.stride, Y.data(), W, U.data(), W / 2, V.data(), W / 2, W, H);
        libyuv::I420Scale(Y.data(), W, U.data(), W / 2, V.data(), W / 2, W, H, y.data(), w, u.data(), w / 2, v.data(),
                          w / 2, w, h, libyuv::kFilterBox);
        auto t2 = std::chrono::steady_clock::now();
        first.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        second.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    return {first[first.size() / 2], second[second.size() / 2]};
}

void print(const char* name, const Run& r) {
    std::printf("  %-26s %5.1f pictures/s  %7.0f kbit/s  median frame %6.1f KB  (%d frames)\n", name, r.fps, r.kbps,
                r.median_kb, r.frames);
}

}  // namespace

int main() {
    std::printf("the share loop on a 4 Mbit/s sharer uplink (throttling proxy), 1920x1080, 20 s after 3 s:\n");
    try {
        print("typing, JPEG", share<TypingCapture>(false, 20s));
        print("typing, VP9", share<TypingCapture>(true, 20s));
        print("typing, VP9 to 960x540", share<TypingCapture>(true, 20s, true));
        print("scrolling, JPEG", share<test::ScrollingCapture>(false, 20s));
        print("scrolling, VP9", share<test::ScrollingCapture>(true, 20s));
        print("scrolling, VP9 to 960x540", share<test::ScrollingCapture>(true, 20s, true));
        std::printf("VP9 encode, median ms a picture (2 threads):\n");
        std::printf("  typing     1920x1080 %5.2f   960x540 (scaled) %5.2f\n", encode_ms<TypingCapture>(1920, 1080),
                    encode_ms<TypingCapture>(small_w, small_h));
        std::printf("  scrolling  1920x1080 %5.2f   960x540 (scaled) %5.2f\n",
                    encode_ms<test::ScrollingCapture>(1920, 1080), encode_ms<test::ScrollingCapture>(small_w, small_h));
        std::printf("1920x1080 BGRX to a smaller I420, median ms: ARGBScale then convert / convert then I420Scale\n");
        for (const auto& [w, h] : {std::pair{1440, 810}, std::pair{1080, 606}, std::pair{960, 540}}) {
            const auto [a, b] = scale_ms(w, h);
            std::printf("  %4dx%-4d %5.2f / %5.2f\n", w, h, a, b);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
