// Glass to glass on loopback, JPEG beside VP9: the time from a change on the sharer's screen
// (a drawn screen, 1920x1080, a block turning another colour) to the viewer holding a
// decoded picture that shows it. Two sessions through an in-process tovrel-server with no
// throttling; every change 400 ms after the one before, 30 changes a codec. Prints the
// median, p90 and worst.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/codec/video_codec.hpp"
#include "core/wire/video_frame.hpp"
#include "share_over_link.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel;
using Clock = std::chrono::steady_clock;

constexpr int screen_w = 1920, screen_h = 1080;
constexpr int block_x = 900, block_y = 500, block_size = 120;

// Grey with a block whose green the bench sets; changed only when the bench changes it.
class BlockScreen : public ScreenCapture {
public:
    static inline std::atomic<int> green{0};
    Monitor monitor() override { return {0, 0, screen_w, screen_h}; }
    BgrxFrame capture(const Monitor&) override {
        const int g = green.load();
        drawn_ = g;
        for (int y = block_y; y < block_y + block_size; ++y)
            for (int x = block_x; x < block_x + block_size; ++x) {
                std::uint8_t* p = px_.data() + (static_cast<std::size_t>(y) * screen_w + x) * 4;
                p[0] = 40, p[1] = static_cast<std::uint8_t>(g), p[2] = 40;
            }
        return {screen_w, screen_h, screen_w * 4, px_.data()};
    }
    bool changed_since_capture() override { return green.load() != drawn_; }

private:
    std::vector<std::uint8_t> px_ = std::vector<std::uint8_t>(std::size_t(screen_w) * screen_h * 4, 128);
    int drawn_ = -1;
};

// The green at the block's centre of a received frame, -1 when it cannot be read.
class Looker {
public:
    ~Looker() {
        if (tj_) tjDestroy(tj_);
    }
    bool refused = false;
    int green_of(const Bytes& frame) {
        if (video::is_video(frame)) {
            const auto view = video::parse(frame);
            if (!view) return -1;
            if (!decoder_ || decoder_->codec() != view->header.codec)
                decoder_ = std::make_unique<VideoDecoder>(view->header.codec);
            try {
                const VideoPicture pic = decoder_->decode(*view);
                return pixel_green(pic.bgrx.data(), pic.width, pic.height);
            } catch (const VideoError&) {
                refused = true;  // as the desktop viewer: ask for a key frame
                return -1;
            }
        }
        int w = 0, h = 0, sub = 0, space = 0;
        if (tjDecompressHeader3(tj_, frame.data(), static_cast<unsigned long>(frame.size()), &w, &h, &sub, &space) != 0)
            return -1;
        rgb_.resize(std::size_t(w) * h * 4);
        if (tjDecompress2(tj_, frame.data(), static_cast<unsigned long>(frame.size()), rgb_.data(), w, 0, h, TJPF_BGRX,
                          0) != 0)
            return -1;
        return pixel_green(rgb_.data(), w, h);
    }

private:
    static int pixel_green(const std::uint8_t* bgrx, int w, int h) {
        const int x = (block_x + block_size / 2) * w / screen_w, y = (block_y + block_size / 2) * h / screen_h;
        return bgrx[(static_cast<std::size_t>(y) * w + x) * 4 + 1];
    }
    tjhandle tj_ = tjInitDecompress();
    std::unique_ptr<VideoDecoder> decoder_;
    std::vector<std::uint8_t> rgb_;
};

void run(const char* name, bool video) {
    BlockScreen::green = 0;
    test::ShareOverLink link(
        test::LinkShape{}, [](SessionOptions& o) { o.open_capture = [] { return std::make_unique<BlockScreen>(); }; },
        [video](SessionOptions& o) { o.video.decode = video; });
    link.pair();
    Looker looker;
    // Settle: frames until the first picture shows the starting block.
    for (const auto end = Clock::now() + 3s; Clock::now() < end;)
        if (auto f = link.viewer().get_frame())
            looker.green_of(*f);
        else
            std::this_thread::sleep_for(1ms);
    std::vector<double> ms;
    for (int i = 1; i <= 30; ++i) {
        const int want = i % 2 ? 220 : 30;
        const auto changed = Clock::now();
        BlockScreen::green = want;
        bool seen = false;
        for (const auto end = changed + 2s; !seen && Clock::now() < end;) {
            if (auto f = link.viewer().get_frame()) {
                const int g = looker.green_of(*f);
                if (std::exchange(looker.refused, false)) link.viewer().video_refused();
                if (g >= 0 && std::abs(g - want) < 24) {
                    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
                    seen = true;
                }
            } else {
                std::this_thread::sleep_for(200us);
            }
        }
        std::this_thread::sleep_for(400ms);
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("  %-5s no change seen\n", name);
        return;
    }
    std::printf("  %-5s median %6.1f ms  p90 %6.1f ms  worst %6.1f ms  (%zu of 30 changes seen)\n", name,
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
}

}  // namespace

int main() {
    std::printf("glass to glass on loopback, 1920x1080 (screen change -> decoded picture at the viewer):\n");
    try {
        run("JPEG", false);
        run("VP9", true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
