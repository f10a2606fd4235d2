// A viewer behind a slow link: its relay connection passes a 2 Mbit/s throttling proxy
// while the sharer's screen changes all the time. The frame the viewer shows is never
// more than 1 s older than the screen, and the sharer's memory stays flat.
#include <gtest/gtest.h>

#include "core/crypto/seal.hpp"
#include "fault_env.hpp"
#include "screen_marker.hpp"
#include "throttle_proxy.hpp"
#include "xvfb.hpp"
#include "bounded_wait.hpp"

namespace tovrel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double link_bits_per_s = 2e6;
constexpr auto watch_for = 30s;
constexpr auto oldest_allowed = 1000ms;
constexpr long rss_growth_allowed_kib = 16 * 1024;

TEST(SlowViewer, FramesStayFreshAndTheSharerStaysFlat) {
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    const int service_port = built_in_service_port();
    // Both relay connections go through the proxy; only the way to the client is slow,
    // which is the viewer's way for frames (the sharer receives little).
    ThrottleProxy proxy(service_port, LinkShape{link_bits_per_s, 0});
    ServerProcess server(dir.path(), cert, service_port, "localhost:" + std::to_string(proxy.port()));
    server.start();

    Xvfb screen("1280x720x24");
    const auto epoch = Clock::now();
    ScreenMarker marker(screen.display(), epoch, 80);  // frames of about 45 KB: 15 a second need 5 Mbit/s

    auto viewer = start_engine(dir.path(), "viewer", ca, screen.display());
    auto sharer = start_engine(dir.path(), "sharer", ca, screen.display());
    viewer->wait_line(event("online"), 30s * time_scale, "the viewer's online event");
    const Json online = json_line(sharer->wait_line(event("online"), 30s * time_scale, "the sharer's online event"));
    viewer->send(write_json(Json{{"op", "connect_to"}, {"target", online["device_id"]}, {"pin", online["pin"]}}));
    sharer->wait_line(event("incoming"), 10s, "the sharer's incoming event");
    sharer->send(R"({"op": "answer", "ok": true})");
    viewer->wait_line(event("viewing"), 10s, "the viewer's viewing event");

    std::vector<long> rss;
    std::vector<double> ages_ms;
    std::size_t frames = 0, unreadable = 0;
    double oldest = 0;
    const auto start = Clock::now();
    auto next_rss = start;
    while (Clock::now() - start < watch_for) {
        if (Clock::now() >= next_rss) {
            rss.push_back(rss_kib(sharer->pid()));
            next_rss += 1s;
        }
        viewer->send(R"({"op": "get_frame"})");
        const Json r = json_line(viewer->wait_line(reply("get_frame"), 5s, "the get_frame reply"));
        if (r["frame"].is_string()) {
            const Bytes jpeg = base64_decode(r["frame"].get<std::string>());
            const double now_ms = std::chrono::duration<double, std::milli>(Clock::now() - epoch).count();
            if (const auto shown = read_marker(jpeg, 1.0)) {
                const double age = now_ms - *shown;
                ages_ms.push_back(age);
                oldest = std::max(oldest, age);
                ++frames;
            } else {
                ++unreadable;
            }
        }
        std::this_thread::sleep_for(40ms);
    }
    viewer->send(R"({"op": "end"})");

    ASSERT_GT(frames, 10u) << "the viewer got almost no frames";
    std::sort(ages_ms.begin(), ages_ms.end());
    const double median = ages_ms[ages_ms.size() / 2];
    const long rss_growth = rss.back() - rss[std::min<std::size_t>(5, rss.size() - 1)];
    std::printf(
        "slow viewer (%.1f Mbit/s): %zu frames in %lld s (%.1f/s), %zu unreadable; age median %.0f ms, "
        "oldest %.0f ms; %.1f MB through the link; sharer RSS %ld -> %ld KiB\n",
        link_bits_per_s / 1e6, frames, static_cast<long long>(watch_for.count()),
        static_cast<double>(frames) / static_cast<double>(watch_for.count()), unreadable, median, oldest,
        static_cast<double>(proxy.bytes_down()) / 1e6, rss.front(), rss.back());
    EXPECT_LE(oldest, static_cast<double>(oldest_allowed.count()));
    // (Not under AddressSanitizer, whose allocator keeps freed memory aside.)
    if (!under_sanitizer) {
        EXPECT_LE(rss_growth, rss_growth_allowed_kib) << "the sharer grew by " << rss_growth << " KiB";
    }
}

}  // namespace
}  // namespace tovrel::test
