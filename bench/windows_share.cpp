// The share loop's cost on Windows: tovrel-engine.exe under Wine (GDI capture) shares a
// 1280x800 desktop that changes all the time, beside the Linux engine sharing an Xvfb of the
// same size; a Linux engine views each through a local tovrel-server. Prints the sharer's
// CPU time per frame the viewer saw, and the programs' sizes (stripped).
//   bench_windows_share [SECONDS]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto/seal.hpp"
#include "fault_env.hpp"
#include "screen_marker.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
    std::size_t frames = 0;
    double cpu = 0, seconds = 0;
};

// Pairs the viewer with `sharer`, then pulls frames for `watch`; frames are counted by the
// marker time they carry, so only new pictures count.
Figures measure(Program& sharer, Program& viewer, std::chrono::seconds watch) {
    viewer.wait_line(event("online"), 30s, "the viewer's online event");
    const Json online = json_line(sharer.wait_line(event("online"), 60s, "the sharer's online event"));
    viewer.send(write_json(Json{{"op", "connect_to"}, {"target", online["device_id"]}, {"pin", online["pin"]}}));
    sharer.wait_line(event("incoming"), 15s, "the sharer's incoming event");
    sharer.send(R"({"op": "answer", "ok": true})");
    viewer.wait_line(event("viewing"), 15s, "the viewer's viewing event");
    std::this_thread::sleep_for(2s);  // past the first frames and the warm-up

    Figures f;
    std::uint32_t last = 0;
    const double cpu0 = cpu_seconds(sharer.pid());
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < watch) {
        viewer.send(R"({"op": "get_frame"})");
        const Json r = json_line(viewer.wait_line(reply("get_frame"), 5s, "the get_frame reply"));
        if (r["frame"].is_string()) {
            const Bytes jpeg = base64_decode(r["frame"].get<std::string>());
            tjhandle tj = tjInitDecompress();
            int w = 0, h = 0, sub = 0, cs = 0;
            tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs);
            tjDestroy(tj);
            if (const auto t = read_marker(jpeg, w / 1280.0); t && *t != last) {
                last = *t;
                ++f.frames;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = cpu_seconds(sharer.pid()) - cpu0;
    viewer.send(R"({"op": "end"})");
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s %6zu frames in %4.1f s (%5.1f/s), sharer CPU %6.2f s = %6.2f ms a frame (%4.0f%% of a core)\n",
                what, f.frames, f.seconds, static_cast<double>(f.frames) / f.seconds, f.cpu,
                f.frames ? 1000.0 * f.cpu / static_cast<double>(f.frames) : 0.0, 100.0 * f.cpu / f.seconds);
}

long stripped_size(const std::string& program, const std::string& strip) {
    const std::string copy = "/tmp/tovrel-bench-size-" + std::to_string(getpid());
    long size = -1;
    if (std::system((strip + " -o " + copy + " " + program + " 2>/dev/null").c_str()) == 0) {
        struct stat st {};
        if (stat(copy.c_str(), &st) == 0) size = st.st_size;
    }
    std::remove(copy.c_str());
    return size;
}

}  // namespace
}  // namespace tovrel::test

namespace {

int run(int argc, char** argv) {
    using namespace tovrel::test;
    const std::chrono::seconds watch(argc > 1 ? std::atoi(argv[1]) : 15);
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    ServerProcess server(dir.path(), ca.issue(), built_in_service_port());
    server.start();
    const auto epoch = std::chrono::steady_clock::now();

    {
        Xvfb screen("1280x800x24");
        ScreenMarker marker(screen.display(), epoch, 80);
        auto sharer = start_engine(dir.path(), "linux-sharer", ca, screen.display());
        auto viewer = start_engine(dir.path(), "viewer-1", ca, "");
        print("Linux engine (X11, XShm)", measure(*sharer, *viewer, watch));
    }
    {
        const std::string run = TOVREL_SOURCE_DIR "/tests/windows/wine-run";
        const std::string state = (dir.path() / "wine").string();
        if (std::system((run + " " + state + " --start").c_str()) != 0) return 1;
        std::string display;
        std::ifstream(state + "/display") >> display;
        {
            ScreenMarker marker(display, epoch, 80);
            tovrel::test::Program sharer({run, state, TOVREL_WINDOWS_ENGINE},
                                         {{"SSL_CERT_FILE", "Z:" + ca.ca_file().string()}, {"DISPLAY", display}},
                                         dir.path() / "windows-sharer.log");
            auto viewer = start_engine(dir.path(), "viewer-2", ca, "");
            print("Windows engine (Wine, GDI)", measure(sharer, *viewer, watch));
        }
        std::system((run + " " + state + " --stop").c_str());
    }

    std::printf(
        "program sizes, stripped: tovrel-engine %.1f MB (Linux, shared libraries) beside "
        "tovrel-engine.exe %.1f MB (Windows, static)\n",
        static_cast<double>(stripped_size(TOVREL_ENGINE_BIN, "strip")) / 1e6,
        static_cast<double>(stripped_size(TOVREL_WINDOWS_ENGINE, "x86_64-w64-mingw32-strip")) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_windows_share: %s\n", e.what());
        return 1;
    }
}
