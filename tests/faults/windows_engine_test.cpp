// tovrel-engine.exe under Wine as the controlled end: a Linux tovrel-engine views it through
// a Linux tovrel-server. The frames carry the Wine desktop as it changes (GDI capture), and
// the viewer's pointer moves reach the Wine desktop's X pointer (SendInput).
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/crypto/seal.hpp"
#include "fault_env.hpp"
#include "screen_marker.hpp"

namespace tovrel::test {
namespace {

// A Unix path as Wine's programs name it (the Z: drive is the root).
std::string wine_path(const std::filesystem::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// The output of a command, its last newline dropped.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Wine's own prefix, Xvfb and wineserver for this test, stopped at the end.
class WineDesktop {
public:
    explicit WineDesktop(std::filesystem::path state) : state_(std::move(state)) {
        if (std::system((run_ + " " + state_.string() + " --start").c_str()) != 0)
            throw std::runtime_error("wine-run --start failed");
        std::ifstream in(state_ / "display");
        std::getline(in, display_);
    }
    ~WineDesktop() { std::system((run_ + " " + state_.string() + " --stop").c_str()); }
    const std::string& display() const { return display_; }
    std::filesystem::path prefix() const { return state_ / "prefix"; }
    std::vector<std::string> command(const std::string& exe) const { return {run_, state_.string(), exe}; }

private:
    std::string run_ = TOVREL_SOURCE_DIR "/tests/windows/wine-run";
    std::filesystem::path state_;
    std::string display_;
};

int jpeg_width(const Bytes& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs);
    tjDestroy(tj);
    return rc == 0 ? w : 0;
}

TEST(WindowsEngine, SharesItsWineDesktopWithALinuxViewer) {
    ASSERT_TRUE(std::filesystem::exists(TOVREL_WINDOWS_ENGINE)) << TOVREL_WINDOWS_ENGINE << " is not built";
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    ServerProcess server(dir.path(), cert, built_in_service_port());
    server.start();

    WineDesktop wine(TOVREL_WINE_STATE);
    const auto epoch = std::chrono::steady_clock::now();
    ScreenMarker marker(wine.display(), epoch, 80);

    Program sharer(wine.command(TOVREL_WINDOWS_ENGINE),
                   {{"SSL_CERT_FILE", wine_path(ca.ca_file())},
                    {"COMPUTERNAME", "WINE-DESK"},
                    {"DISPLAY", wine.display()}},
                   dir.path() / "sharer.log");
    auto viewer = start_engine(dir.path(), "viewer", ca, "");
    viewer->wait_line(event("online"), 30s, "the viewer's online event");
    const std::string online_line = sharer.wait_line(event("online"), 60s, "the Windows engine's online event");
    EXPECT_EQ(online_line.find('\r'), std::string::npos) << "stdout is in text mode";
    const Json online = json_line(online_line);
    // The credentials file is under APPDATA (Wine sets it to the prefix's profile) and
    // hidden: Wine keeps DOS attributes in an extended attribute.
    bool hidden = false;
    for (const auto& user : std::filesystem::directory_iterator(wine.prefix() / "drive_c" / "users")) {
        const auto file = user.path() / "AppData" / "Roaming" / "Tovrel" / "credentials.json";
        char attr[32] = {};
        if (getxattr(file.c_str(), "user.DOSATTRIB", attr, sizeof attr - 1) > 0)
            hidden = (std::strtoul(attr, nullptr, 16) & 0x2) != 0;
    }
    EXPECT_TRUE(hidden) << "no hidden credentials.json under the Wine user's APPDATA";

    viewer->send(write_json(Json{{"op", "connect_to"}, {"target", online["device_id"]}, {"pin", online["pin"]}}));
    sharer.wait_line(event("incoming"), 15s, "the Windows engine's incoming event");
    sharer.send(R"({"op": "answer", "ok": true})");
    viewer->wait_line(event("viewing"), 15s, "the viewer's viewing event");

    // Frames show the marker's time moving on: the Wine desktop, captured live.
    std::vector<std::uint32_t> times;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (times.size() < 3 && std::chrono::steady_clock::now() < end) {
        viewer->send(R"({"op": "get_frame"})");
        const Json r = json_line(viewer->wait_line(reply("get_frame"), 5s, "the get_frame reply"));
        if (r["frame"].is_string()) {
            const Bytes jpeg = base64_decode(r["frame"].get<std::string>());
            const int w = jpeg_width(jpeg);
            ASSERT_GT(w, 0) << "a frame that is no JPEG";
            if (const auto t = read_marker(jpeg, w / 1280.0); t && (times.empty() || *t > times.back()))
                times.push_back(*t);
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(times.size(), 3u) << "the viewer never saw the Wine desktop change";

    // A pointer move from the viewer lands on the Wine desktop's X pointer.
    viewer->send(write_json(Json{{"op", "send_input"}, {"ev", Json{{"t", "mm"}, {"x", 0.25}, {"y", 0.5}}}}));
    const std::string where = "DISPLAY=" + wine.display() + " xdotool getmouselocation --shell";
    std::string seen;
    for (int i = 0; i < 100; ++i) {
        seen = command_output(where);
        if (seen.find("X=320\nY=400") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(seen.find("X=320\nY=400"), std::string::npos) << seen;

    viewer->send(R"({"op": "end"})");
}

}  // namespace
}  // namespace tovrel::test
