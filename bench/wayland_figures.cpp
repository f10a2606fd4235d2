// Figures of sharing a Wayland desktop (a private headless mutter, software rendering)
// beside an X11 one (a private Xvfb) on the same machine, printed, not judged:
//   - frames a second received by a viewer session and CPU while a full-screen program
//     repaints moving stripes 60 times a second, at 1280x720 and 1920x1080;
//   - share start (answer) to the first frame at the viewer;
//   - click to repaint: the viewer's click to the first received frame showing the
//     program's new colour.
// Both ends are sessions in this process through an in-process tovrel-server on loopback,
// so "this process" CPU is sharer, viewer and server together; the compositor's (or X
// server's) CPU is its own figure.
#include <sched.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/platform/linux/wayland/platform_wayland.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "headless_mutter.hpp"
#include "share_over_link.hpp"
#include "xvfb.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The colour a quarter into a received frame, as 0xRRGGBB; -1 when it does not decode.
long quarter_colour(const Bytes& jpeg) {
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, cs = 0;
    long got = -1;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs) == 0) {
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * ht * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
            const unsigned char* p = rgb.data() + (static_cast<std::size_t>(ht / 4) * w + w / 4) * 3;
            got = (p[0] > 128 ? 0xff0000 : 0) | (p[1] > 128 ? 0x00ff00 : 0) | (p[2] > 128 ? 0x0000ff : 0);
        }
    }
    tjDestroy(h);
    return got;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double first_frame_ms = 0;
    double fps = 0;
    double self_cpu = 0;     // % of one core
    double display_cpu = 0;  // % of one core
    double click_ms = 0;
    int clicks = 0;
    double capture_click_ms = 0;
    int capture_clicks = 0;
};

template <class Desk>
Figures run(const std::shared_ptr<Platform>& platform, Desk& desk, pid_t display_pid,
            const std::map<std::string, std::string>& env) {
    Figures f;
    auto sharer = [platform](SessionOptions& o) {
        o.open_capture = [platform] { return platform->open_capture(); };
        o.open_input = [platform] { return platform->open_input(); };
    };
    {
        // Moving stripes: every frame differs.
        test::ChildProcess painter({TOVREL_WAYLAND_PROBE, (desk.dir() / "cmd").string(), "animate"}, env,
                                   desk.dir() / "painter.log");
        std::this_thread::sleep_for(1500ms);
        test::ShareOverLink link(test::LinkShape{}, sharer);
        f.first_frame_ms = std::chrono::duration<double, std::milli>(link.pair()).count();
        std::this_thread::sleep_for(1s);
        const double self0 = cpu_seconds_self(), disp0 = cpu_seconds_of(display_pid);
        const auto t0 = Clock::now();
        const auto frames = link.watch(10s);
        const double span = std::chrono::duration<double>(Clock::now() - t0).count();
        f.fps = test::frames_per_second(frames);
        f.self_cpu = (cpu_seconds_self() - self0) / span * 100;
        f.display_cpu = (cpu_seconds_of(display_pid) - disp0) / span * 100;
    }
    {
        // A still program that changes colour on each click.
        test::ChildProcess probe({TOVREL_WAYLAND_PROBE, (desk.dir() / "cmd").string()}, env, desk.dir() / "probe.log");
        std::this_thread::sleep_for(1500ms);
        test::ShareOverLink link(test::LinkShape{}, sharer);
        link.pair();
        Session& viewer = link.viewer();
        std::vector<double> times;
        long shown = -1;
        for (const auto until = Clock::now() + 5s; shown < 0 && Clock::now() < until; std::this_thread::sleep_for(5ms))
            if (auto fr = viewer.get_frame()) shown = quarter_colour(*fr);
        viewer.send_input(Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < 20; ++i) {
            while (auto fr = viewer.get_frame()) shown = quarter_colour(*fr);
            const auto clicked = Clock::now();
            viewer.send_input(Json{{"t", "md"}, {"b", "left"}});
            viewer.send_input(Json{{"t", "mu"}, {"b", "left"}});
            bool changed = false;
            for (const auto until = clicked + 3s; !changed && Clock::now() < until; std::this_thread::sleep_for(1ms))
                if (auto fr = viewer.get_frame()) {
                    const long now = quarter_colour(*fr);
                    if (now >= 0 && now != shown) {
                        changed = true;
                        shown = now;
                    }
                }
            if (changed) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clicked).count());
            std::this_thread::sleep_for(200ms);
        }
        f.click_ms = median(times);
        f.clicks = static_cast<int>(times.size());
    }
    {
        // The same at the capture, without the share loop's period and the relay.
        test::ChildProcess probe({TOVREL_WAYLAND_PROBE, (desk.dir() / "cmd").string()}, env, desk.dir() / "probe2.log");
        std::this_thread::sleep_for(1500ms);
        auto capture = platform->open_capture();
        auto input = platform->open_input();
        const Monitor m = capture->monitor();
        auto colour = [&] {
            const BgrxFrame fr = capture->capture(m);
            const std::uint8_t* p = fr.data + static_cast<std::ptrdiff_t>(fr.height / 4) * fr.stride + fr.width / 4 * 4;
            return (p[2] > 128 ? 0xff0000 : 0) | (p[1] > 128 ? 0x00ff00 : 0) | (p[0] > 128 ? 0x0000ff : 0);
        };
        input->move_pointer(m.left + m.width / 2, m.top + m.height / 2);
        std::this_thread::sleep_for(300ms);
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            const int before = colour();
            const auto clicked = Clock::now();
            input->button(MouseButton::left, true);
            input->button(MouseButton::left, false);
            for (const auto until = clicked + 3s; Clock::now() < until; std::this_thread::sleep_for(500us))
                if (capture->changed_since_capture() && colour() != before) {
                    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clicked).count());
                    break;
                }
            std::this_thread::sleep_for(200ms);
        }
        f.capture_click_ms = median(times);
        f.capture_clicks = static_cast<int>(times.size());
    }
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf(
        "  %-18s %5.1f frames/s   this process %5.1f %% CPU   display server %5.1f %% CPU   first frame %6.1f ms\n",
        what, f.fps, f.self_cpu, f.display_cpu, f.first_frame_ms);
    std::printf(
        "  %-18s click to repaint, median: at the viewer %5.1f ms (%d of 20), at the capture %5.1f ms (%d of 20)\n", "",
        f.click_ms, f.clicks, f.capture_click_ms, f.capture_clicks);
}

// The X server beside: the same program under GTK's X11 back end.
struct XDesk {
    test::TempDir dir_;
    const std::filesystem::path& dir() const { return dir_.path(); }
};

}  // namespace
}  // namespace tovrel

int main(int argc, char** argv) {
    try {
        using namespace tovrel;
        const std::string only = argc > 1 ? argv[1] : "";  // e.g. "1920x1080"
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        sched_getaffinity(0, sizeof cpus, &cpus);
        std::printf("sharing a screen where a full-screen program repaints 60 times a second (%d cores):\n",
                    CPU_COUNT(&cpus));
        for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            if (!only.empty() && only != size) continue;
            {
                test::HeadlessMutter desk(size);
                test::ScopedEnv env;
                desk.enter(env);
                try {
                    print(("Wayland " + size).c_str(),
                          run(wayland::open_platform(), desk, desk.mutter_pid(), desk.env()));
                } catch (const std::exception& e) {
                    std::printf("  Wayland %s: no figures (%s)\n", size.c_str(), e.what());
                }
            }
            {
                test::Xvfb x(size + "x24");
                XDesk desk;
                try {
                    print(("X11 " + size).c_str(),
                          run(x11::open_platform(x.display()), desk, x.pid(),
                              {{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", ""}}));
                } catch (const std::exception& e) {
                    std::printf("  X11 %s: no figures (%s)\n", size.c_str(), e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
