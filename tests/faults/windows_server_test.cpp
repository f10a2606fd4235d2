// tovrel-server.exe under Wine between two Linux tovrel-engine processes: both register and
// go online through it, the viewer reaches the sharer with its PIN and gets screen frames,
// and Ctrl+C stops the server cleanly (exit status 0) with both engines seeing it go.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "fault_env.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

// A Unix path as Wine's programs name it (the Z: drive is the root).
std::string wine_path(const std::filesystem::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Wine's prefix and wineserver for this test (tests/windows/wine-run), stopped at the end.
class WinePrefix {
public:
    explicit WinePrefix(std::filesystem::path state) : state_(std::move(state)) {
        if (std::system((run_ + " " + state_.string() + " --start").c_str()) != 0)
            throw std::runtime_error("wine-run --start failed");
    }
    ~WinePrefix() { std::system((run_ + " " + state_.string() + " --stop").c_str()); }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;
    std::vector<std::string> command(const std::string& exe) const { return {run_, state_.string(), exe}; }

private:
    std::string run_ = TOVREL_SOURCE_DIR "/tests/windows/wine-run";
    std::filesystem::path state_;
};

TEST(WindowsServer, TwoLinuxEnginesPairThroughIt) {
    ASSERT_TRUE(std::filesystem::exists(TOVREL_WINDOWS_SERVER)) << TOVREL_WINDOWS_SERVER << " is not built";
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    Xvfb screen("1280x720x24");
    WinePrefix wine(TOVREL_WINE_STATE);

    const int port = built_in_service_port();
    std::vector<std::string> argv = wine.command(TOVREL_WINDOWS_SERVER);
    argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(port), "--cert", wine_path(cert.cert), "--key",
                             wine_path(cert.key), "--db", wine_path(dir.path() / "อุปกรณ์.db"), "--threads", "2"});
    Program server(argv, {}, dir.path() / "server.log");
    wait_listening(port, 60s);

    auto viewer = start_engine(dir.path(), "viewer", ca, screen.display());
    auto sharer = start_engine(dir.path(), "sharer", ca, screen.display());
    viewer->wait_line(event("online"), 30s, "the viewer's online event");
    const Json online = json_line(sharer->wait_line(event("online"), 30s, "the sharer's online event"));

    viewer->send(write_json(Json{{"op", "connect_to"}, {"target", online["device_id"]}, {"pin", online["pin"]}}));
    sharer->wait_line(event("incoming"), 15s, "the sharer's incoming event");
    sharer->send(R"({"op": "answer", "ok": true})");
    viewer->wait_line(event("viewing"), 15s, "the viewer's viewing event");
    // Frames cross the relay in both directions' flow control (acks back, frames forth).
    int frames = 0;
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         frames < 3 && std::chrono::steady_clock::now() < end;) {
        viewer->send(R"({"op": "get_frame"})");
        const Json r = json_line(viewer->wait_line(reply("get_frame"), 5s, "the get_frame reply"));
        if (r["frame"].is_string()) ++frames;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(frames, 3) << "the viewer got too few frames through the Windows relay";
    viewer->send(R"({"op": "end"})");
    viewer->wait_line(event("reset"), 10s, "the viewer's reset after end");
    sharer->wait_line(event("reset"), 10s, "the sharer's reset after the viewer ended");

    EXPECT_EQ(server.stop_with(SIGINT, 15s), 0) << "no clean stop on Ctrl+C";
    viewer->wait_line(event("offline"), 30s, "the viewer's offline event");
    sharer->wait_line(event("offline"), 30s, "the sharer's offline event");
}

}  // namespace
}  // namespace tovrel::test
