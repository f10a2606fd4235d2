// The share loop on a throttled 4 Mbit/s link (the sharer's uplink), JPEG beside VP9:
// two sessions through an in-process tovrel-server, the sharer's screen drawn without a
// display (typing: one character every second frame on a 1920x1080 editor; scrolling: the
// busy page the other link benchmarks use). Prints pictures a second at the viewer,
// kbit/s on the link and the median frame.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "busy_screen.hpp"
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

template <class Capture>
Run share(bool video, std::chrono::seconds span) {
    test::ShareOverLink run(
        test::LinkShape{0, 4e6}, [](SessionOptions& o) { o.open_capture = [] { return std::make_unique<Capture>(); }; },
        [video](SessionOptions& o) { o.video.decode = video; });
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
        print("scrolling, JPEG", share<test::ScrollingCapture>(false, 20s));
        print("scrolling, VP9", share<test::ScrollingCapture>(true, 20s));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
