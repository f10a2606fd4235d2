// Figures of the desktop client, printed, not judged:
//   - time from start to online with a local server (first run, registered run);
//   - memory and CPU of the running client, idle and while sharing at 15 fps, and the
//     time from the user's accept to the first frame at the viewer;
//   - input latency from the viewer's input() to the injected event at the other end;
//   - the share loop on a throttled 4 Mbit/s link (the sharer's uplink, then the viewer's
//     downlink), fixed quality 60 beside adaptive quality: fresh frames a second, sizes and
//     levels, and how often the level changed; first frames on loopback.
// Everything runs on private X servers and a tovrel-server on loopback.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Status
#undef Bool
#undef Success
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <condition_variable>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "busy_screen.hpp"
#include "child_process.hpp"
#include "core/platform/input_backend.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "core/session/session.hpp"
#include "fake_window.hpp"
#include "share_over_link.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "webdriver_client.hpp"
#include "desktop/app.hpp"
#include "xvfb.hpp"

namespace tovrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildProcess;

// Resolves the running executable through /proc, so the server and client binaries are looked for
// beside this benchmark, whatever the working directory is.
std::filesystem::path program_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order, and takes the nearest rank without
// interpolating. For 600 samples, p 99 gives 0.99 * 599 = 593.01, hence index 593; p 0 is the
// minimum and p 100 the maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

// ---- process figures from /proc ----

struct ProcStat {
    // Stays with the defaults of zero where /proc has no value for it.
    pid_t ppid = 0;
    long long cpu_ticks = 0;  // user + system
    long long rss_kb = 0;
};

// Reads one process's parent, CPU time and resident memory. A process that has ended, or a stat
// line with too few fields, gives nullopt, so callers can walk a changing process list without
// special care.
std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name stands in brackets and may itself hold spaces or brackets, so the fields
    // are split after the last ')'. The + 2 below steps over that bracket and the blank behind it.
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 22) return std::nullopt;
    ProcStat s;
    // f[0] is field 3 of the stat line, so field n is found at f[n - 3]: the parent is field 4,
    // user and system time are fields 14 and 15.
    s.ppid = std::stoi(f[1]);
    s.cpu_ticks = std::stoll(f[11]) + std::stoll(f[12]);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Kernel threads have no VmRSS line and keep rss_kb at 0. stoll skips the blanks after the
    // colon and stops before the "kB".
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stoll(l.substr(6));
    return s;
}

// The process and every descendant.
std::vector<pid_t> process_tree(pid_t root) {
    // The parent links are gathered in one pass first; the tree is then built from this snapshot,
    // without reading /proc again.
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Entries of /proc that are not purely digits are not processes, and stoi below relies on
        // their being skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the directory listing and this read; it is then left out of
        // the map.
        if (auto s = proc_stat(std::stoi(name))) parent[std::stoi(name)] = s->ppid;
    }
    std::vector<pid_t> tree{root};
    // The vector grows while it is walked, which makes this a breadth-first search. It goes by
    // index because push_back may move the elements and invalidate iterators. With 11 a child of
    // 10 and 12 a child of 11, root 10 first adds 11, and the step at 11 adds 12.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, pp] : parent)
            if (pp == tree[i]) tree.push_back(pid);
    return tree;
}

// The tree figures add up the processes one by one, so memory pages shared between them count once
// per process, and tree_cpu can exceed 100 when several cores are at work.
struct Usage {
    double main_rss_mb = 0, tree_rss_mb = 0;
    double main_cpu = 0, tree_cpu = 0;  // percent of one core
    double main_switches = 0;           // context switches a second, all threads of the program
};

// Voluntary and involuntary context switches so far, summed over the process's threads.
long long context_switches(pid_t pid) {
    long long n = 0;
    // With the error code, a process that has gone gives an empty range instead of an exception,
    // and the count is then 0.
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(t.path() / "status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0 || l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::stoll(l.substr(l.find(':') + 1));
    }
    return n;
}

// Takes the counters before and after a sleep of `span` and turns the differences into rates. It
// blocks the calling thread for that long, so whatever load is to be measured has to run on other
// threads or in other processes.
Usage measure(pid_t pid, std::chrono::seconds span) {
    // The tree is listed once, so both readings go over the same list of processes. Children
    // started during the span are not part of the figures.
    const auto tree = process_tree(pid);
    auto ticks = [&](bool all) {
        long long t = 0;
        for (pid_t p : all ? tree : std::vector<pid_t>{pid})
            if (auto s = proc_stat(p)) t += s->cpu_ticks;
        return t;
    };
    const long long main0 = ticks(false), all0 = ticks(true), switches0 = context_switches(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    // The time really elapsed is the divisor, since a sleep may last longer than asked.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    Usage u;
    // Ticks divided by hz are CPU seconds. At 100 ticks a second, 50 ticks over 10 s make 100 * 50
    // / 100 / 10 = 5 percent of one core.
    u.main_cpu = 100.0 * static_cast<double>(ticks(false) - main0) / hz / secs;
    u.tree_cpu = 100.0 * static_cast<double>(ticks(true) - all0) / hz / secs;
    u.main_switches = static_cast<double>(context_switches(pid) - switches0) / secs;
    // Memory is a single sample at the end of the span, not an average over it.
    for (pid_t p : tree)
        if (auto s = proc_stat(p)) {
            u.tree_rss_mb += static_cast<double>(s->rss_kb) / 1024.0;
            if (p == pid) u.main_rss_mb = static_cast<double>(s->rss_kb) / 1024.0;
        }
    return u;
}

// Looks through the parent and its descendants, nearest generation first, and returns the first
// match or -1. The kernel cuts a command name to 15 characters, so the wanted name is cut the same
// way: "tovrel-automation" is compared as "tovrel-automati".
pid_t child_of(pid_t parent, const std::string& name) {
    for (pid_t p : process_tree(parent)) {
        std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c == name.substr(0, 15)) return p;
    }
    return -1;
}

// ---- the shared set-up ----

struct World {
    // Starts the server and returns once its log tells the port. If that does not happen the
    // constructor throws with the log in the message, so a World that exists has a usable `host`.
    World() : ca(dir.path() / "ca") {
        std::filesystem::create_directories(dir.path() / "ca");
        const auto cert = ca.issue();
        // This process talks to the server too, through service(), so the test CA goes into its
        // own environment as well as into client_env().
        setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // Port 0 lets the system choose a free port, which is why the real number has to be read
        // from the log below.
        server = std::make_unique<ChildProcess>(std::vector<std::string>{(program_dir() / "tovrel-server").string(),
                                                                         "--listen", "127.0.0.1:0", "--cert",
                                                                         cert.cert.string(), "--key", cert.key.string(),
                                                                         "--db", (dir.path() / "devices.db").string(),
                                                                         "--register-per-minute", "1000",
                                                                         "--connect-per-minute", "1000"},
                                                std::map<std::string, std::string>{}, dir.path() / "server.log");
        // At most 200 looks, 50 ms apart, so a server that stays silent is given up after about 10
        // s.
        for (int i = 0; i < 200 && port.empty(); ++i) {
            std::smatch m;
            const std::string log = server->output();
            if (std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
                port = m[1];
            else
                std::this_thread::sleep_for(50ms);
        }
        if (port.empty()) throw std::runtime_error("tovrel-server did not start: " + server->output());
        host = "127.0.0.1:" + port;
    }

    // The caller picks `appdata`, and that decides what kind of run it is: start_to_online() wipes
    // the directory for a first run and keeps it for a registered one.
    std::map<std::string, std::string> client_env(const std::string& display,
                                                  const std::filesystem::path& appdata) const {
        return {{"DISPLAY", display}, {"APPDATA", appdata.string()}, {"SSL_CERT_FILE", ca.ca_file().string()},
                {"SSL_CERT_DIR", ""}, {"TOVREL_SERVICE_HOST", host}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    }

    // Builds a new client on each call, so the engines and apps of this benchmark do not share
    // one.
    std::shared_ptr<ServiceClient> service() const {
        ServiceConfig c;
        c.host = host;
        c.profile = RetryProfile{2, 5s, 100ms};
        return std::make_shared<ServiceClient>(c);
    }

    // Registers a new device at each call, which gives the two ends of a session separate
    // identities. at() throws when the reply lacks a field, so a refused registration ends the
    // benchmark instead of going on with empty credentials.
    Creds register_device() const {
        const Json a = service()->api("device/register.php", Json{{"name", "bench"}, {"os", "linux"}});
        return {a.at("device_id").get<std::string>(), a.at("token").get<std::string>()};
    }

    // Counts over the whole server log since its start. A single value therefore means little;
    // callers compare it with an earlier one to see that another device has come online.
    std::size_t online_lines() const {
        const std::string log = server->output();
        std::size_t n = 0;
        for (std::size_t i = 0; (i = log.find(" online from ", i)) != std::string::npos; ++i) ++n;
        return n;
    }

    // The order of the members matters. `ca` is built from a path inside `dir`, and destruction
    // runs backwards, so the server object goes before the certificates and the directory that its
    // files live in.
    test::TempDir dir;
    test::TestCa ca;
    std::unique_ptr<ChildProcess> server;
    std::string port, host;
};

// ---- 1. start to online ----

void start_to_online(World& w) {
    test::Xvfb x("1920x1080x24");
    const auto appdata = w.dir.path() / "start";
    std::vector<double> first, again;
    // Even runs (0, 2, 4) start from an empty data directory and fill `first`; odd runs (1, 3, 5)
    // find what the run before them left and fill `again`. That makes three samples of each kind.
    for (int run = 0; run < 6; ++run) {
        if (run % 2 == 0) std::filesystem::remove_all(appdata);
        std::filesystem::create_directories(appdata);
        // Counted before the client starts, so that its own line is the one that changes the
        // number. The wait below looks every 2 ms, which is also the grain of the figures.
        const std::size_t before = w.online_lines();
        const auto t0 = Clock::now();
        ChildProcess client({(program_dir() / "tovrel-automation").string()}, w.client_env(x.display(), appdata),
                            w.dir.path() / "start.log");
        while (w.online_lines() == before && Clock::now() - t0 < 30s) std::this_thread::sleep_for(2ms);
        (run % 2 == 0 ? first : again).push_back(ms(Clock::now() - t0));
        // The client has to be gone before the next run, which uses or wipes the same data
        // directory.
        client.stop();
    }
    std::printf("start to online (relay admission seen by the server), median of %zu:\n", first.size());
    std::printf("  first run (registers):        %7.1f ms\n", percentile(first, 50));
    std::printf("  later run (logs in):          %7.1f ms\n", percentile(again, 50));
}

// ---- 2. memory and CPU, idle and sharing ----

// Another program on the shared display: a full-screen window showing a busy page that
// scrolls a few rows at every paint, 30 paints a second, so every capture differs while
// the client itself draws nothing.
class ScrollingPainter {
public:
    // The page is 1024 rows taller than the window, which leaves room to scroll by moving the
    // start row without copying pixels.
    explicit ScrollingPainter(const std::string& display) : page_(test::busy_page(1920, 1080 + 1024)) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        XSetWindowAttributes a{};
        // Keeps a window manager from placing, sizing or decorating the window, so that it covers
        // the screen exactly.
        a.override_redirect = True;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
        gc_ = XCreateGC(d_, win_, 0, nullptr);
        XMapRaised(d_, win_);
        // The window is on the server before the thread begins. From here the thread is the sole
        // user of d_ until the destructor has joined it, so the Xlib calls need no lock.
        XSync(d_, False);
        thread_ = std::thread([this] {
            for (int n = 0; !stop_; ++n) {
                // Each paint starts three rows further down and wraps at 1024: paint 341 starts at
                // row 1023, paint 342 at row 2. The last row needed is 1023 + 1079 = 2102, inside
                // the 2104 rows of the page.
                auto* rows = reinterpret_cast<char*>(page_.data() + static_cast<std::size_t>(n * 3 % 1024) * 1920 * 4);
                XImage* image = XCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, 0, rows, 1920, 1080, 32, 0);
                XPutImage(d_, win_, gc_, image, 0, 0, 0, 0, 1920, 1080);
                // XDestroyImage would free the pixel data as well, but that memory belongs to
                // page_, so it is detached first.
                image->data = nullptr;
                XDestroyImage(image);
                // Waits until the server has taken the picture, so paints do not pile up in the
                // connection. The sleep comes on top, which puts the real rate slightly below 30 a
                // second.
                XSync(d_, False);
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    // The thread must have ended before the window, the context and the connection it draws with
    // are released.
    ~ScrollingPainter() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(d_, win_);
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }

private:
    std::vector<std::uint8_t> page_;
    Display* d_ = nullptr;
    ::Window win_ = 0;
    GC gc_{};
    // Set by the destructor and read by the thread, hence atomic; the thread sees it after the
    // current paint and sleep.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FrameCounter {
    std::mutex mu;
    std::size_t frames = 0;
};

// Runs the real client under WebDriver and measures it four times, 10 s each: idle, then sharing a
// still screen, a screen painted by another program, and its own animated page. The viewer is an
// engine inside this process, so its CPU does not enter the client's figures.
void usage_figures(World& w) {
    test::Xvfb x("1920x1080x24");
    const auto appdata = w.dir.path() / "usage";
    std::filesystem::create_directories(appdata);
    auto env = w.client_env(x.display(), appdata);
    const int port = test::free_port();
    // The driver gets the client's environment and launches the client itself, which is why the
    // client's process is looked for among the driver's descendants further down.
    ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, w.dir.path() / "driver.log");
    test::WebDriverSession page(port, (program_dir() / "tovrel-automation").string());
    // Waits until both ID and PIN are on the page and the status text begins with the word for
    // online. The pair is needed later to connect the viewer.
    const Json idpin = page.wait_for(
        "var i = document.getElementById('myId').textContent, p = document.getElementById('myPin').textContent;"
        "return i && p && document.getElementById('statusText').textContent.indexOf('ออนไลน์') === 0 ? [i, p] : null;");
    if (!idpin.is_array()) throw std::runtime_error("the client did not come online");
    const pid_t client = child_of(driver.pid(), "tovrel-automation");
    if (client < 0) throw std::runtime_error("cannot find the client process");

    // Lets the work of starting up die down, so that it does not count as idle load.
    std::this_thread::sleep_for(3s);
    const Usage idle = measure(client, 10s);

    // An engine session on this side views the client's screen.
    std::atomic<std::size_t> frames{0};
    SessionOptions so;
    so.service = w.service();
    Session viewer(
        w.register_device(), [](const Json&) {}, so);
    // start() gets a thread of its own, joined after shutdown() at the end. An exception leaving a
    // thread would terminate the whole program, so it is swallowed here.
    std::thread net([&] {
        try {
            viewer.start();
        } catch (...) {
        }
    });
    while (!viewer.has_loop() || viewer.device_id().empty()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    viewer.connect_to(idpin[0].get<std::string>(), idpin[1].get<std::string>());
    page.wait_for("return document.body.getAttribute('data-view') === 'v-incoming';");
    // The clock starts before the click is sent, so the figure includes the WebDriver call that
    // delivers it.
    const auto accepted = Clock::now();
    page.run("document.getElementById('btnAccept').click(); return true;");
    std::atomic<bool> counting{true};
    std::atomic<double> first_frame_ms{0};
    // Takes frames from the viewer for the rest of the test, looking every millisecond, while the
    // main thread sits in measure(). A first_frame_ms of 0 means that no frame has come yet, so
    // later frames leave the value alone.
    std::thread pump([&] {
        while (counting) {
            if (viewer.get_frame()) {
                ++frames;
                if (first_frame_ms == 0) first_frame_ms = ms(Clock::now() - accepted);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(3s);

    // Zeroed before each measurement, so that frames from the settling time do not count.
    frames = 0;
    // The time runs around the whole measure() call, because frames are also counted while it
    // walks /proc before and after its sleep.
    const auto t0 = Clock::now();
    const Usage still = measure(client, 10s);
    const double still_fps = static_cast<double>(frames.load()) /
                             std::chrono::duration<double>(Clock::now() - t0).count();

    // Another program changes the whole screen: the client only shares.
    Usage painted;
    double painted_fps = 0;
    {
        // Lives just for this block: its destructor stops the painting and removes the window, so
        // the next measurement sees the client's page again.
        ScrollingPainter painter(x.display());
        std::this_thread::sleep_for(2s);
        frames = 0;
        const auto tp = Clock::now();
        painted = measure(client, 10s);
        painted_fps = static_cast<double>(frames.load()) / std::chrono::duration<double>(Clock::now() - tp).count();
    }
    std::this_thread::sleep_for(1s);

    // A page that repaints its whole window every frame: every picture differs.
    page.run(
        "var d = document.createElement('div'); d.style.cssText = 'position:fixed;inset:0;z-index:99';"
        "document.body.appendChild(d); var n = 0;"
        "(function f(){ n++; d.style.background = 'hsl(' + (n * 7 % 360) + ',70%,' + (30 + n % 40) + '%)';"
        " d.textContent = n; requestAnimationFrame(f); })(); return true;");
    std::this_thread::sleep_for(2s);
    frames = 0;
    const auto t1 = Clock::now();
    const Usage busy = measure(client, 10s);
    const double busy_fps = static_cast<double>(frames.load()) /
                            std::chrono::duration<double>(Clock::now() - t1).count();
    // The pump uses the viewer, so it is stopped and joined first. Then the session is shut down,
    // and its thread can be joined.
    counting = false;
    pump.join();
    viewer.shutdown();
    net.join();

    std::printf("client memory and CPU on a 1920x1080 screen (program / program with its web processes):\n");
    auto row = [](const char* what, const Usage& u, double fps) {
        std::printf("  %-28s RSS %6.1f / %6.1f MB   CPU %5.1f / %5.1f %%", what, u.main_rss_mb, u.tree_rss_mb,
                    u.main_cpu, u.tree_cpu);
        // One percent of a core is 10 ms of CPU a second, so percent * 10 / fps is the cost of a
        // frame: 6 % at 15 frames/s is 60 / 15 = 4 ms. The idle row passes 0 and skips this part.
        if (fps > 0) std::printf("   %4.1f frames/s received (%.2f ms CPU a frame)", fps, u.main_cpu * 10.0 / fps);
        std::printf("   %5.0f switches/s\n", u.main_switches);
    };
    row("idle, online", idle, 0);
    row("sharing, screen unchanged", still, still_fps);
    row("sharing, another program paints", painted, painted_fps);
    row("sharing, own page animating", busy, busy_fps);
    std::printf(
        "  (\"another program paints\": a full-screen window scrolled 30 times a second by this benchmark;\n"
        "   \"own page animating\": the client's page repaints itself every animation frame, which the\n"
        "   client's process pays for on top of sharing)\n");
    std::printf("  accept clicked to the first frame at the viewer: %.1f ms\n", first_frame_ms.load());
}

// ---- 3. input latency ----

// The real X input facility, noting when each pointer move is injected.
class TimedInput : public InputBackend {
public:
    // Shared between the injecting engine, which writes from its own thread, and the loop in
    // input_latency(), which waits on `cv`. `mu` guards `moved`.
    struct Log {
        std::mutex mu;
        std::condition_variable cv;
        std::map<int, Clock::time_point> moved;  // by x
    };
    TimedInput(std::unique_ptr<InputBackend> real, std::shared_ptr<Log> log)
        : real_(std::move(real)), log_(std::move(log)) {}
    Monitor monitor() override { return real_->monitor(); }
    // The time is taken after the real move returns, so the cost of the injection is part of the
    // latency. Waiters are woken after the lock is released, so they do not wake just to wait for
    // it.
    void move_pointer(int x, int y) override {
        real_->move_pointer(x, y);
        {
            std::lock_guard lock(log_->mu);
            log_->moved[x] = Clock::now();
        }
        log_->cv.notify_all();
    }
    void button(MouseButton b, bool down) override { real_->button(b, down); }
    void scroll(int steps) override { real_->scroll(steps); }
    void key(const InputKey& k, bool down) override { real_->key(k, down); }
    void type(std::u32string_view text) override { real_->type(text); }
    void restore_keyboard() override { real_->restore_keyboard(); }

private:
    std::unique_ptr<InputBackend> real_;
    std::shared_ptr<Log> log_;
};

// Runs both clients as App objects in this process with fake windows, so one steady clock times
// both ends, while the X injection on the controlled side is real.
void input_latency(World& w) {
    test::Xvfb x("1920x1080x24");
    // open_platform() below takes no display name, so the variable has to be set before the apps
    // are made.
    setenv("DISPLAY", x.display().c_str(), 1);
    auto log = std::make_shared<TimedInput::Log>();
    test::FakeFacility fa, fb;
    // Builds one registered client with a main window and starts its network. The `controlled` one
    // gets its input backend wrapped in TimedInput.
    auto make = [&](test::FakeFacility& f, bool controlled) {
        AppOptions o;
        o.session.service = w.service();
        o.session.platform = x11::open_platform();
        // The factory runs later, after `o` has been moved into the App, so it keeps its own
        // copies of the log and platform handles.
        if (controlled)
            o.session.open_input = [log, platform = o.session.platform] {
                return std::make_unique<TimedInput>(platform->open_input(), log);
            };
        auto app = std::make_unique<App>(w.register_device(), f, std::move(o));
        WindowOptions wo;
        wo.bridge = app->bridge_handler();
        auto main = std::static_pointer_cast<test::FakeWindow>(f.create_window(wo));
        // Stands in for the page: the script that looks up myId gets "ok", other scripts get null.
        main->fake_answer_with([](const std::string& js) -> Json {
            return js.find("getElementById(\"myId\") ?") != std::string::npos ? Json("ok") : Json();
        });
        app->set_window(main);
        app->start_network();
        return std::make_pair(std::move(app), main);
    };
    auto [a, amain] = make(fa, false);
    auto [b, bmain] = make(fb, true);
    while (a->session().device_id().empty() || b->session().device_id().empty() || a->get_status()["kind"] != "on" ||
           b->get_status()["kind"] != "on")
        std::this_thread::sleep_for(10ms);
    // The calls go the way the page would make them: a connects with b's ID and PIN, b shows the
    // request and accepts it, and a then opens its viewer.
    amain->fake_call("connect_to", Json::array({b->session().device_id(), b->session().my_pin()}));
    while (!bmain->fake_wait("show(\"v-incoming\")", 100ms)) {
    }
    bmain->fake_call("answer_incoming", Json::array({true}));
    // The main window was the first one made through fa, so the second is the viewer.
    std::shared_ptr<test::FakeWindow> viewer;
    while (!(viewer = fa.fake_wait_window(2, 100ms))) {
    }
    std::this_thread::sleep_for(1s);  // frames flowing: the link is as busy as in use

    std::vector<double> lat;
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
        // The 600 events use x from 1 to 600 and never repeat one.
        const int px = 1 + i % 1900;  // distinct x per event: the injected move tells which one it was
        // Aims at the middle of the pixel: px 100 gives 100.5 / 1920, which scales back to 100.5,
        // so a conversion that cuts the fraction still lands on 100 despite rounding in the
        // double.
        const double fx = (px + 0.5) / 1920.0;
        const auto t0 = Clock::now();
        viewer->fake_call("input", Json::array({Json{{"t", "mm"}, {"x", fx}, {"y", 0.5}}}));
        std::unique_lock lock(log->mu);
        // The predicate also covers a move that was injected before this wait began. An event not
        // seen within 2 s yields no sample, so the number of events printed is that of the moves
        // really measured.
        if (!log->cv.wait_for(lock, 2s, [&] { return log->moved.count(px) > 0; })) continue;
        lat.push_back(ms(log->moved[px] - t0));
        log->moved.erase(px);
        // Released before the pause, or move_pointer() on the other side would block on it.
        lock.unlock();
        // Pauses of 5 to 14 ms keep the events off a fixed beat; the fixed seed gives the same
        // pauses in each run.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 10));
    }
    std::printf("input latency, viewer input() to the injected pointer move, through the relay on loopback\n");
    std::printf("  (the other end sharing its screen meanwhile), %zu events:\n", lat.size());
    std::printf("  p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms\n", percentile(lat, 50), percentile(lat, 99),
                percentile(lat, 100));
}

// ---- 4. the share loop on a throttled link ----

struct LinkRun {
    // What one throttled run came to; share_through() fills it and print_link_run() prints it.
    double fps = 0;
    double median_kb = 0;
    std::map<std::string, int> levels;  // "q30/1024" → frames
    std::vector<int> width_changes;     // between one received frame and the next, per 20 s
};

// `receipts`: the viewer acknowledges frames (off: a viewer of the build before receipts).
LinkRun share_through(test::LinkShape shape, bool adaptive, bool receipts, std::chrono::seconds span) {
    // The first function sets up the sharer, the second the viewer. The sharer's capture is a
    // generated scrolling picture, so these runs need no X server.
    test::ShareOverLink run(
        shape,
        [adaptive](SessionOptions& o) {
            o.open_capture = [] { return std::make_unique<test::ScrollingCapture>(); };
            o.adaptive_quality = adaptive;
        },
        [receipts](SessionOptions& o) { o.acknowledge_frames = receipts; });
    run.pair();
    // The frames of this period are thrown away, so the figures describe the settled state.
    run.watch(4s);  // the levels settle
    const auto got = run.watch(span);
    LinkRun r;
    r.fps = test::frames_per_second(got);
    std::vector<double> kb;
    // One slot per started 20 s, rounded up by whole-number division: 20 s gives 39 / 20 = 1 slot,
    // 60 s gives 79 / 20 = 3.
    r.width_changes.assign(static_cast<std::size_t>((span + 19s) / 20s), 0);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& f = got[i];
        // Time counts from the first frame received. A frame at or past the end of the last slot
        // is put into that slot instead of beyond the vector.
        const auto slice = std::min(static_cast<std::size_t>((f.at - got.front().at) / 20s),
                                    r.width_changes.size() - 1);
        // A change belongs to the slot of the later of the two frames; the first frame has nothing
        // to be compared with.
        if (i > 0 && f.width != got[i - 1].width) ++r.width_changes[slice];
        kb.push_back(static_cast<double>(f.bytes) / 1000.0);
        // Counts frames per pair of quality and width; quality 60 at 1280 becomes "q60/1280".
        ++r.levels["q" + std::to_string(f.quality) + "/" + std::to_string(f.width)];
    }
    r.median_kb = percentile(kb, 50);
    return r;
}

void print_link_run(const char* name, const LinkRun& r) {
    std::printf("    %-34s %5.1f fresh frames/s   median %5.1f KB   levels:", name, r.fps, r.median_kb);
    for (const auto& [level, n] : r.levels) std::printf(" %s x%d", level.c_str(), n);
    std::printf("   width changes per 20 s:");
    for (const int n : r.width_changes) std::printf(" %d", n);
    std::printf("\n");
}

void link_figures() {
    std::printf(
        "share loop on a 4 Mbit/s link (throttling proxy), a busy 1920x1080 screen changing every frame,\n"
        "  after 4 s of settling, every frame fresh; fixed quality and adaptive with a viewer that sends no\n"
        "  receipts (as before them) for 20 s, adaptive for 60 s, one after another:\n");
    // Each entry limits one direction to 4e6 and leaves the other at 0.
    const struct {
        const char* name;
        test::LinkShape shape;
    } links[] = {
        {"the sharer's uplink", test::LinkShape{0, 4e6}},
        {"the viewer's downlink", test::LinkShape{4e6, 0}},
    };
    // The three runs of a link follow each other, so they do not compete for the machine while
    // they are measured.
    for (const auto& link : links) {
        std::printf("  %s:\n", link.name);
        print_link_run("fixed q60, 1280", share_through(link.shape, false, true, 20s));
        print_link_run("adaptive, viewer without receipts", share_through(link.shape, true, false, 20s));
        print_link_run("adaptive", share_through(link.shape, true, true, 60s));
    }
    // The platform's own capture of a private display, opened when the session starts.
    test::Xvfb x("1920x1080x24");
    // Needed from here on: the runs above brought their own capture, the ones below leave the
    // options as they are and capture this display.
    setenv("DISPLAY", x.display().c_str(), 1);
    std::vector<double> first;
    // Each round sets up a new pair of engines, so each sample includes opening the capture.
    for (int i = 0; i < 7; ++i) {
        test::ShareOverLink run(test::LinkShape{}, [](SessionOptions&) {});
        first.push_back(ms(run.pair()));
    }
    std::printf(
        "answer to the first frame at the viewer, engines through the relay on loopback, X capture of a\n"
        "  1920x1080 display, %zu runs:\n",
        first.size());
    std::printf("  min %6.1f ms   median %6.1f ms   max %6.1f ms\n", percentile(first, 0), percentile(first, 50),
                percentile(first, 100));
}

}  // namespace
}  // namespace tovrel::bench

// The first argument picks a part of the figures; without a known one everything runs in turn
// against one server. The "link" part makes no World, since link_figures() takes none.
int main(int argc, char** argv) {
    // "link" prints only the throttled-link figures; "usage" only memory and CPU.
    if (argc > 1 && std::string(argv[1]) == "usage") {
        try {
            tovrel::bench::World world;
            tovrel::bench::usage_figures(world);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench failed: %s\n", e.what());
            return 1;
        }
        // _Exit does not flush stdio, so figures still in the buffer would be lost without this,
        // above all when the output goes to a file or pipe.
        std::fflush(stdout);
        // Skips static destructors and exit handlers. The World has already been destroyed at the
        // end of the try block, so the server object is gone by now.
        std::_Exit(0);
    }
    if (argc > 1 && std::string(argv[1]) == "link") {
        try {
            tovrel::bench::link_figures();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench failed: %s\n", e.what());
            return 1;
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
    try {
        // Declared inside the try block, so it is also destroyed when one of the parts throws,
        // before the message is printed.
        tovrel::bench::World world;
        tovrel::bench::start_to_online(world);
        tovrel::bench::usage_figures(world);
        tovrel::bench::input_latency(world);
        tovrel::bench::link_figures();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);  // background threads of the programs under test end with the process
}
