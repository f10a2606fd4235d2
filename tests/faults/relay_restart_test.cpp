// tovrel-server (device service and relay) SIGKILLed and started again 20 times while two
// tovrel-engine processes are online: each time both come back online within the
// reconnect wait plus the handshake, a new session works, and their thread and
// descriptor counts return to where they were.
#include <gtest/gtest.h>

#include "fault_env.hpp"
#include "xvfb.hpp"
#include "bounded_wait.hpp"

namespace tovrel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 20;
// The engine waits this long after a failed cycle before it tries again.
constexpr auto reconnect_wait = 5s;
// Ticket, TLS, upgrade, hello and ready on a loaded two-core machine.
constexpr auto handshake_allowance = 5s;

std::string field(const std::string& line, const char* name) { return json_line(line).value(name, ""); }

// One session from request to end; returns when both ends are back to idle.
void run_session(Program& viewer, Program& sharer, const std::string& sharer_id, const std::string& pin) {
    viewer.send(write_json(Json{{"op", "connect_to"}, {"target", sharer_id}, {"pin", pin}}));
    sharer.wait_line(event("incoming"), 10s, "the sharer's incoming event");
    sharer.send(R"({"op": "answer", "ok": true})");
    sharer.wait_line(event("controlled"), 10s, "the sharer's controlled event");
    viewer.wait_line(event("viewing"), 10s, "the viewer's viewing event");
    const auto end = Clock::now() + 10s;
    for (bool framed = false; !framed;) {
        if (Clock::now() > end) throw std::runtime_error("waited 10 s for a screen frame at the viewer");
        viewer.send(R"({"op": "get_frame"})");
        const Json r = json_line(viewer.wait_line(reply("get_frame"), 5s, "the get_frame reply"));
        framed = r["frame"].is_string();
        if (!framed) std::this_thread::sleep_for(50ms);
    }
    viewer.send(R"({"op": "end"})");
    viewer.wait_line(event("reset"), 5s, "the viewer's reset after end");
    sharer.wait_line(event("reset"), 10s, "the sharer's reset after the viewer ended");
}

// Waits (bounded) until the process's counts are back at `baseline`; returns the last seen.
ProcessCounts settle_to(pid_t pid, const ProcessCounts& baseline, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    ProcessCounts now = counts_of(pid);
    while (!(now == baseline) && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        now = counts_of(pid);
    }
    return now;
}

TEST(RelayRestart, ClientsComeBackAndSessionsWorkAfterEveryKill) {
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    Xvfb screen("1280x720x24");
    ServerProcess server(dir.path(), cert, built_in_service_port());
    server.start();

    auto viewer = start_engine(dir.path(), "viewer", ca, screen.display());
    auto sharer = start_engine(dir.path(), "sharer", ca, screen.display());
    viewer->wait_line(event("online"), 30s * time_scale, "the viewer's first online event");
    const std::string online = sharer->wait_line(event("online"), 30s * time_scale, "the sharer's first online event");
    const std::string sharer_id = field(online, "device_id");
    const std::string pin = field(online, "pin");

    // The first session makes what stays for the life of the process (injector, capture).
    run_session(*viewer, *sharer, sharer_id, pin);
    const ProcessCounts viewer_base = settle_to(viewer->pid(), counts_of(viewer->pid()), 1s);
    const ProcessCounts sharer_base = settle_to(sharer->pid(), counts_of(sharer->pid()), 1s);

    std::vector<double> back_online_s;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.kill_now();
        viewer->wait_line(event("offline"), 30s, "the viewer's offline event");
        sharer->wait_line(event("offline"), 30s, "the sharer's offline event");
        server.start();
        const auto restarted = Clock::now();
        for (Program* p : {viewer.get(), sharer.get()}) {
            const std::string line = p->wait_line(event("online"), 60s, "online after the restart");
            const auto took = Clock::now() - restarted;
            back_online_s.push_back(std::chrono::duration<double>(took).count());
            EXPECT_LE(took, reconnect_wait + handshake_allowance);
            if (p == sharer.get()) {
                EXPECT_EQ(field(line, "device_id"), sharer_id);
                EXPECT_EQ(field(line, "pin"), pin);
            }
        }
        ASSERT_NO_THROW(run_session(*viewer, *sharer, sharer_id, pin));
        ASSERT_TRUE(viewer->alive() && sharer->alive());
    }

    const ProcessCounts viewer_end = settle_to(viewer->pid(), viewer_base, 5s);
    const ProcessCounts sharer_end = settle_to(sharer->pid(), sharer_base, 5s);
    EXPECT_EQ(viewer_end.threads, viewer_base.threads);
    EXPECT_EQ(viewer_end.fds, viewer_base.fds);
    EXPECT_EQ(sharer_end.threads, sharer_base.threads);
    EXPECT_EQ(sharer_end.fds, sharer_base.fds);
    double worst = 0, sum = 0;
    for (double s : back_online_s) worst = std::max(worst, s), sum += s;
    std::printf(
        "back online after a restart: mean %.2f s, worst %.2f s over %zu reconnects; threads %zu/%zu, fds "
        "%zu/%zu (viewer/sharer)\n",
        sum / static_cast<double>(back_online_s.size()), worst, back_online_s.size(), viewer_end.threads,
        sharer_end.threads, viewer_end.fds, sharer_end.fds);
}

}  // namespace
}  // namespace tovrel::test
