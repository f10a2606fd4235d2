// Screen sharing between two engines through a local tovrel-server on a private X
// display: frames per second and bytes per frame seen by the viewer, for a still
// screen and for one that changes all the time.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

#include "core/platform/linux/x11/platform_x11.hpp"
#include "core/session/session.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;
using tovrel::Json;

namespace {

// One end of the session. It registers a device of its own, runs the session on its own thread and
// keeps the names of the events reported, so that run() can step through the connection with
// wait_for().
struct Engine {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::unique_ptr<tovrel::Session> session;
    std::thread thread;

    Engine(const std::shared_ptr<tovrel::ServiceClient>& service) {
        const Json reg = service->api("device/register.php", Json{{"name", "bench"}, {"os", "linux"}});
        tovrel::SessionOptions options;
        options.service = service;
        options.platform = tovrel::x11::open_platform();
        // The callback uses mu, cv and events, which are declared before the session and therefore
        // exist before it and outlive it.
        session = std::make_unique<tovrel::Session>(
            tovrel::Creds{reg.at("device_id").get<std::string>(), reg.at("token").get<std::string>()},
            [this](const Json& ev) {
                std::lock_guard lock(mu);
                events.push_back(ev.at("ev").get<std::string>());
                cv.notify_all();
            },
            options);
        // The constructor returns while the engine is still connecting; callers wait for "online"
        // before they use it.
        thread = std::thread([this] { session->start(); });
    }
    // shutdown() comes first, because the join waits for start() to return.
    ~Engine() {
        session->shutdown();
        thread.join();
    }
    // Events are kept, so one that arrived before the call is found at once, and a name seen
    // earlier satisfies a later wait too. After 10 s without it, the exception ends the run.
    void wait_for(const std::string& ev) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 10s, [&] { return std::find(events.begin(), events.end(), ev) != events.end(); }))
            throw std::runtime_error("no " + ev + " event");
    }
};

struct Figures {
    double fps = 0;
    double kib_per_frame = 0;
};

// Polls every 2 ms and counts the frames handed out within the span. When none came, the size is
// given as 0 instead of dividing by zero.
Figures measure(Engine& viewer, std::chrono::milliseconds span) {
    std::size_t frames = 0, bytes = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (auto f = viewer.session->get_frame()) {
            ++frames;
            bytes += f->size();
        }
        std::this_thread::sleep_for(2ms);
    }
    const double secs = std::chrono::duration<double>(span).count();
    return {frames / secs, frames ? bytes / 1024.0 / frames : 0};
}

int run() {
    tovrel::test::TempDir dir;
    tovrel::test::TestCa ca(dir.path() / "ca");
    const auto cert = ca.issue();
    tovrel::test::ScopedEnv env;
    env.set("SSL_CERT_FILE", ca.ca_file().string());
    env.unset("SSL_CERT_DIR");
    tovrel::test::Xvfb xvfb("1920x1080x24");
    // Set before the engines are made, since their constructors open the X platform.
    env.set("DISPLAY", xvfb.display());

    tovrel::test::TestServer server(cert);
    server.start();
    tovrel::ServiceConfig sc;
    sc.host = server.host();
    auto service = std::make_shared<tovrel::ServiceClient>(sc);

    // Made after the server and the display, so both engines are shut down before those go.
    Engine viewer(service), shared(service);
    viewer.wait_for("online");
    shared.wait_for("online");
    viewer.session->connect_to(shared.session->device_id(), shared.session->my_pin());
    shared.wait_for("incoming");
    shared.session->answer(true);
    viewer.wait_for("viewing");
    // Leaves the first frames after the connection out of the still figures.
    std::this_thread::sleep_for(500ms);

    const Figures still = measure(viewer, 3s);

    // A busy screen: a window whose colour changes every 5 ms.
    std::atomic<bool> busy{true};
    // Draws over its own X connection, which no other thread touches.
    std::thread painter([&] {
        Display* d = XOpenDisplay(xvfb.display().c_str());
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, 0, 0);
        XMapRaised(d, w);
        for (unsigned long i = 0; busy; ++i) {
            // The odd multiplier spreads neighbouring values far apart, and the mask keeps 24 bits
            // of colour: i = 1 gives 0x3779b1. A new background shows when the window is next
            // cleared, hence the XClearWindow.
            XSetWindowBackground(d, w, (i * 2654435761u) & 0xffffff);
            XClearWindow(d, w);
            XSync(d, False);
            std::this_thread::sleep_for(5ms);
        }
        XCloseDisplay(d);
    });
    std::this_thread::sleep_for(300ms);
    const Figures moving = measure(viewer, 3s);
    busy = false;
    // The thread refers to `busy` and `xvfb` in this scope, so it has to end before they do.
    painter.join();

    std::printf("screen 1920x1080 sent as 1280x720 JPEG q60 through a local relay\n");
    std::printf("still screen:    %5.1f frames/s, %6.1f KiB/frame\n", still.fps, still.kib_per_frame);
    std::printf("changing screen: %5.1f frames/s, %6.1f KiB/frame\n", moving.fps, moving.kib_per_frame);
    viewer.session->end();
    return 0;
}

}  // namespace

// A failure ends the run with its message, once the destructors have stopped what it started.
int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_share_bench: %s\n", e.what());
        return 1;
    }
}
