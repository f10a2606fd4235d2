// Two real desktop clients, each on its own X server with its own settings folder, through
// a real tovrel-server, driven through their own main pages by WebDriver: request, accept,
// the remote screen in the viewer window, a click that moves the other pointer, end.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "webdriver_client.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

bool yes(const Json& v) { return truthy(&v); }

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

WindowGeometry geometry(const std::string& display, const std::string& window) {
    const std::string info = run_command("DISPLAY=" + display + " xwininfo -id " + window);
    auto field = [&](const char* name) {
        std::smatch m;
        return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// One client: its X server, its settings folder and the WebDriver that starts it.
struct Client {
    Client(const std::string& name, const std::filesystem::path& dir, const std::map<std::string, std::string>& common)
        : xvfb("1280x800x24"), appdata(dir / name) {
        std::filesystem::create_directories(appdata);
        auto env = common;
        env["DISPLAY"] = xvfb.display();
        env["APPDATA"] = appdata.string();
        port = free_port();
        driver = std::make_unique<ChildProcess>(std::vector<std::string>{"WebKitWebDriver",
                                                                         "--port=" + std::to_string(port)},
                                                env, dir / (name + "-driver.log"));
        page = std::make_unique<WebDriverSession>(port, (program_dir() / "tovrel-automation").string());
    }
    ~Client() {
        page.reset();  // closes the program
        driver.reset();
    }

    // This device's ID and PIN once the page shows them.
    std::pair<std::string, std::string> id_and_pin() {
        const Json v = page->wait_for(
            "var i = document.getElementById('myId').textContent, p = document.getElementById('myPin').textContent;"
            "return i && p ? [i, p] : null;");
        if (!v.is_array()) return {};
        return {v[0].get<std::string>(), v[1].get<std::string>()};
    }

    std::string x(const std::string& command) const { return run_command("DISPLAY=" + xvfb.display() + " " + command); }

    Xvfb xvfb;
    std::filesystem::path appdata;
    int port = 0;
    std::unique_ptr<ChildProcess> driver;
    std::unique_ptr<WebDriverSession> page;
};

TEST(DesktopEndToEnd, RequestAcceptViewClickAndEnd) {
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    std::filesystem::create_directories(dir.path() / "ca");
    const ServerCert cert = ca.issue();

    ChildProcess server({(program_dir() / "tovrel-server").string(), "--listen", "127.0.0.1:0", "--cert",
                         cert.cert.string(), "--key", cert.key.string(), "--db", (dir.path() / "devices.db").string()},
                        {}, dir.path() / "server.log");
    const std::string port = std::to_string(listening_port(server));
    ASSERT_NE(port, "0") << server.output();

    const std::map<std::string, std::string> common = {
        {"SSL_CERT_FILE", ca.ca_file().string()}, {"SSL_CERT_DIR", ""},  {"TOVREL_SERVICE_HOST", "127.0.0.1:" + port},
        {"GSETTINGS_BACKEND", "memory"},          {"NO_AT_BRIDGE", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    Client a("a", dir.path(), common);
    Client b("b", dir.path(), common);

    const auto [a_id, a_pin] = a.id_and_pin();
    const auto [b_id, b_pin] = b.id_and_pin();
    ASSERT_FALSE(a_id.empty()) << server.output();
    ASSERT_FALSE(b_id.empty()) << server.output();
    EXPECT_NE(a_id, b_id);
    EXPECT_TRUE(std::filesystem::exists(a.appdata / "Tovrel" / "credentials.json"));

    // A asks B through its own form; B accepts through its own button.
    a.page->run(
        "var t = document.getElementById('target'), p = document.getElementById('pin');"
        "t.value = arguments[0]; t.dispatchEvent(new Event('input'));"
        "p.value = arguments[1]; p.dispatchEvent(new Event('input'));"
        "document.getElementById('btnConnect').click(); return true;",
        Json::array({b_id, b_pin}));
    ASSERT_TRUE(yes(b.page->wait_for("return document.body.getAttribute('data-view') === 'v-incoming';")));
    EXPECT_EQ(b.page->run("return document.getElementById('incId').textContent;"), a_id);
    b.page->run("document.getElementById('btnAccept').click(); return true;");

    // The viewer window opens on A's display and shows B's screen.
    std::string viewer;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string found = a.x("xdotool search --name 'Tovrel Viewer'");
            viewer = found.substr(0, found.find('\n'));
            return !viewer.empty();
        },
        15s));
    for (auto* p : {&a, &b})
        ASSERT_TRUE(yes(p->page->wait_for("return document.getElementById('sessCode').textContent !== '';")));
    const std::string code = a.page->run("return document.getElementById('sessCode').textContent;").get<std::string>();
    EXPECT_NE(code.find("รหัสยืนยัน "), std::string::npos) << code;
    EXPECT_EQ(b.page->run("return document.getElementById('sessCode').textContent;"), code);  // the same at both ends
    EXPECT_EQ(a.x("xdotool getwindowname " + viewer),
              "Tovrel Viewer — " + b_id + " — " + code.substr(0, code.find(" — ")) + "\n");
    const WindowGeometry g = geometry(a.xvfb.display(), viewer);
    ASSERT_GT(g.width, 0);
    const auto shot = dir.path() / "a-screen.png";
    int colours = 0;
    const bool drawn = eventually(
        [&] {
            a.x("import -window root '" + shot.string() + "'");
            const std::string n = run_command("convert '" + shot.string() + "' -crop " + std::to_string(g.width) + "x" +
                                              std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                                              std::to_string(g.y) + " +repage -format %k info:");
            colours = n.empty() ? 0 : std::stoi(n);
            return colours > 30;
        },
        20s);
    EXPECT_TRUE(drawn) << "distinct colours in the viewer: " << colours;
    EXPECT_TRUE(
        yes(a.page->wait_for("return document.getElementById('sessText').textContent === 'กำลังรับภาพ...';", 5s)));

    // A click a quarter into the picture moves B's pointer a quarter into B's screen.
    const double s = std::min(g.width / 1280.0, g.height / 800.0);
    const double ox = (g.width - 1280 * s) / 2, oy = (g.height - 800 * s) / 2;
    const int cx = static_cast<int>(ox + 320 * s), cy = static_cast<int>(oy + 200 * s);
    a.x("xdotool mousemove --window " + viewer + " " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    int bx = -1, by = -1;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string loc = b.x("xdotool getmouselocation --shell");
            std::smatch m;
            if (!std::regex_search(loc, m, std::regex(R"(X=(\d+)\s+Y=(\d+))"))) return false;
            bx = std::stoi(m[1]);
            by = std::stoi(m[2]);
            return std::abs(bx - 320) <= 3 && std::abs(by - 200) <= 3;
        },
        10s))
        << "B's pointer at " << bx << "," << by;

    // A ends the session: both main pages go back to their main view, online.
    a.page->run("document.getElementById('btnEnd').click(); return true;");
    EXPECT_TRUE(
        yes(b.page->wait_for("return document.body.getAttribute('data-view') === 'v-main' &&"
                             " document.getElementById('statusText').textContent === 'ออนไลน์ — พร้อมรับการเชื่อมต่อ';")));
    EXPECT_EQ(a.page->run("return document.body.getAttribute('data-view');"), "v-main");
}

// Runs the program to its end; its exit status and what it printed.
std::pair<int, std::string> run_to_end(const std::filesystem::path& program,
                                       const std::map<std::string, std::string>& env, const std::filesystem::path& out,
                                       std::chrono::seconds limit) {
    ChildProcess p({program.string()}, env, out);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (const auto code = p.try_wait()) return {*code, p.output()};
        std::this_thread::sleep_for(50ms);
    }
    return {-2, p.output()};  // still running: the caller's check fails
}

TEST(DesktopEndToEnd, FatalStartupErrorsEndTheProgramWithoutAWindow) {
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    std::filesystem::create_directories(dir.path() / "ca");
    ca.issue();
    Xvfb x("640x480x24");
    std::map<std::string, std::string> env = {{"DISPLAY", x.display()},
                                              {"APPDATA", (dir.path() / "appdata").string()},
                                              {"SSL_CERT_FILE", ca.ca_file().string()},
                                              {"SSL_CERT_DIR", ""},
                                              {"GSETTINGS_BACKEND", "memory"},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"TOVREL_SERVICE_HOST",
                                               "127.0.0.1:" + std::to_string(free_port())}};  // nothing listens there
    const auto program = program_dir() / "tovrel-automation";

    // A copy of the program without its resources folder.
    const auto lonely = dir.path() / "lonely" / "tovrel-automation";
    std::filesystem::create_directories(lonely.parent_path());
    std::filesystem::copy_file(program, lonely);
    auto [code, out] = run_to_end(lonely, env, dir.path() / "page.log", 20s);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("main page not found"), std::string::npos) << out;

    // The device service unreachable: registration runs through its retries (about 10 s of
    // waits), no window ever opens, and the program fails.
    std::atomic<bool> done{false};
    std::atomic<bool> window_seen{false};
    std::thread watch([&] {
        while (!done) {
            if (!run_command("DISPLAY=" + x.display() + " xdotool search --name Tovrel 2>/dev/null").empty())
                window_seen = true;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::tie(code, out) = run_to_end(program, env, dir.path() / "register.log", 60s);
    done = true;
    watch.join();
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("tovrel: "), std::string::npos) << out;
    EXPECT_FALSE(window_seen);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "appdata" / "Tovrel" / "credentials.json"));

    // No display, or one that cannot be opened: refused with one line before registering,
    // though the service can be reached now.
    const ServerCert cert = ca.issue();
    ChildProcess server({(program_dir() / "tovrel-server").string(), "--listen", "127.0.0.1:0", "--cert",
                         cert.cert.string(), "--key", cert.key.string(), "--db", (dir.path() / "devices.db").string()},
                        {}, dir.path() / "server.log");
    const std::string port = std::to_string(listening_port(server));
    ASSERT_NE(port, "0");
    env["TOVREL_SERVICE_HOST"] = "127.0.0.1:" + port;
    const struct {
        const char* display;
        const char* said;
    } displays[] = {{"", "tovrel: no display: DISPLAY is not set"}, {":4999", "tovrel: cannot open display :4999"}};
    for (const auto& d : displays) {
        SCOPED_TRACE(d.said);
        env["DISPLAY"] = d.display;
        std::tie(code, out) = run_to_end(program, env, dir.path() / ("display" + std::string(d.display) + ".log"), 30s);
        EXPECT_EQ(code, 3);
        EXPECT_NE(out.find(d.said), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "appdata" / "Tovrel" / "credentials.json"));
    }
}

}  // namespace
}  // namespace tovrel::test
