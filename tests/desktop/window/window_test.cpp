// Real windows on a private X server. The GUI loop must own the main thread, so every test
// runs its body on a worker thread while the main thread runs the facility's loop.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include "temp_dir.hpp"
#include "desktop/window/window.hpp"
#include "child_process.hpp"
#include "gui_loop.hpp"
#include "xvfb.hpp"

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Geometry {
    std::string id;
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
};

Geometry geometry_of(const std::string& title) {
    std::string info = test::run_command("xwininfo -name '" + title + "' 2>/dev/null");
    Geometry g;
    auto field = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + R"(:\s+(-?\d+))");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Window id: (0x[0-9a-f]+))"))) g.id = m[1];
    g.x = field("Absolute upper-left X");
    g.y = field("Absolute upper-left Y");
    g.width = field("Width");
    g.height = field("Height");
    g.viewable = info.find("IsViewable") != std::string::npos;
    return g;
}

Geometry wait_shown(const std::string& title) {
    Geometry g;
    wait_until([&] { return (g = geometry_of(title)).viewable; });
    return g;
}

// "RRGGBB" of a screen pixel.
std::string pixel(const std::filesystem::path& shot, int x, int y) {
    return test::run_command("convert '" + shot.string() + "' -format '%[hex:p{" + std::to_string(x) + "," +
                             std::to_string(y) + "}]' info:");
}

std::string screen_pixel(const std::filesystem::path& shot, int x, int y) {
    test::run_command("import -window root '" + shot.string() + "'");
    return pixel(shot, x, y);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("GSETTINGS_BACKEND", "memory", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        xvfb = std::make_unique<test::Xvfb>("1280x1024x24");
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        facility = make_window_facility();
    }

    void with_loop(const std::shared_ptr<Window>& main, const std::function<void()>& body) {
        test::with_gui_loop(*facility, main, body);
    }

    static std::shared_ptr<Window> html_window(const std::string& title, const std::string& body,
                                               BridgeHandler bridge = {}) {
        WindowOptions options;
        options.title = title;
        options.width = 500;
        options.height = 400;
        options.content = PageHtml{"<!doctype html><meta charset='utf-8'><body>" + body + "</body>"};
        options.bridge = std::move(bridge);
        return facility->create_window(options);
    }

    // Process-wide: GTK is initialised once, and the X server outlives it.
    static inline std::unique_ptr<test::Xvfb> xvfb;
    static inline std::unique_ptr<WindowFacility> facility;
};

constexpr const char* main_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
  body { margin: 0; color: #ffffff; font: 40px sans-serif; }
  h1 { margin: 40px 20px; font-size: 40px; }
  button { position: absolute; left: 40px; top: 420px; width: 200px; height: 80px; }
</style></head>
<body><h1 id="myId">สวัสดีครับ ทดสอบภาษาไทย</h1><button id="b">ปุ่ม</button>
<script>document.addEventListener('mousedown', () => { window.pressed = true; });</script></body></html>
)";

TEST_F(WindowTest, MainWindowIsFramelessFixedDraggableAndShowsItsPage) {
    test::TempDir dir;
    std::ofstream(dir.path() / "ui.html") << main_page;
    WindowOptions options;
    options.title = "Tovrel Main";
    options.width = 440;
    options.height = 660;
    options.resizable = false;
    options.frameless = true;
    options.drag_by_body = true;
    options.background = "#0b1220";
    options.content = PageFile{dir.path() / "ui.html"};
    auto main = facility->create_window(options);

    with_loop(main, [&] {
        EXPECT_EQ(main->eval("document.getElementById('myId').textContent", 10s), "สวัสดีครับ ทดสอบภาษาไทย");
        // The page's Clipboard API answers a program-run script without a user gesture.
        EXPECT_EQ(main->eval_async("await navigator.clipboard.writeText('abc'); return 'ok'", 5s), "ok");
        Geometry g = wait_shown("Tovrel Main");
        ASSERT_TRUE(g.viewable);
        EXPECT_EQ(g.width, 440);
        EXPECT_EQ(g.height, 660);

        std::string hints = test::run_command("xprop -id " + g.id + " _MOTIF_WM_HINTS WM_NORMAL_HINTS");
        EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << hints;
        EXPECT_NE(hints.find("minimum size: 440 by 660"), std::string::npos) << hints;
        EXPECT_NE(hints.find("maximum size: 440 by 660"), std::string::npos) << hints;

        // The page leaves its background transparent: the window's colour shows through.
        auto shot = dir.path() / "main.png";
        EXPECT_TRUE(wait_until([&] { return screen_pixel(shot, g.x + 430, g.y + 650) == "0B1220"; }))
            << pixel(shot, g.x + 430, g.y + 650);
        // The Thai heading is drawn (white glyph pixels over the background).
        std::string mean = test::run_command("convert '" + shot.string() + "' -crop 400x60+" +
                                             std::to_string(g.x + 20) + "+" + std::to_string(g.y + 40) +
                                             " -format '%[fx:maxima]' info:");
        EXPECT_GT(std::stod(mean), 0.9) << mean;
        if (const char* keep = std::getenv("TOVREL_SCREENSHOT_DIR"))
            std::filesystem::copy_file(shot, std::filesystem::path(keep) / "window-main.png",
                                       std::filesystem::copy_options::overwrite_existing);

        // A press on the body moves the window; a press on a button does not.
        auto drag = [&](int from_x, int from_y) {
            main->eval("window.pressed = false", 5s);
            test::run_command("xdotool mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) +
                              " mousedown 1");
            // The page has seen the press, so the request to move has been sent before this answer.
            EXPECT_TRUE(wait_until([&] { return main->eval("window.pressed", 5s) == true; }));
            std::this_thread::sleep_for(100ms);
            test::run_command("xdotool mousemove " + std::to_string(from_x + 40) + " " + std::to_string(from_y + 30));
            std::this_thread::sleep_for(100ms);
            test::run_command("xdotool mousemove " + std::to_string(from_x + 80) + " " + std::to_string(from_y + 60));
            std::this_thread::sleep_for(200ms);
            test::run_command("xdotool mouseup 1");
        };
        drag(g.x + 300, g.y + 250);
        EXPECT_TRUE(wait_until([&] {
            Geometry now = geometry_of("Tovrel Main");
            return now.x == g.x + 80 && now.y == g.y + 60;
        })) << geometry_of("Tovrel Main").x;
        g = geometry_of("Tovrel Main");
        drag(g.x + 140, g.y + 460);
        std::this_thread::sleep_for(500ms);
        Geometry after = geometry_of("Tovrel Main");
        EXPECT_EQ(after.x, g.x);
        EXPECT_EQ(after.y, g.y);
    });
}

TEST_F(WindowTest, BridgeCallsResolveRejectAndRunOffTheGuiThread) {
    // Shared with the handler threads, which may outlive a failing test body.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            cv.notify_all();
        }
    };
    auto state = std::make_shared<State>();
    BridgeHandler bridge = [state](const std::string& op, const Json& args) -> Json {
        {
            std::lock_guard lock(state->mutex);
            state->threads.push_back(std::this_thread::get_id());
        }
        if (op == "echo") return args;
        if (op == "nothing") return nullptr;
        if (op == "fail") throw std::runtime_error("ส่งไม่ได้: disk full");
        if (op == "seq") {
            std::lock_guard lock(state->mutex);
            state->order.push_back(args.at(0).get<int>());
            return nullptr;
        }
        if (op == "block") {
            std::unique_lock lock(state->mutex);
            if (!state->cv.wait_for(lock, 30s, [&] { return state->released; })) return "never released";
            return "released";
        }
        throw std::runtime_error("unknown " + op);
    };
    auto main = html_window("Bridge", "<p>bridge</p>", bridge);

    with_loop(main, [&] {
        // Objects keep the order of their members both ways.
        EXPECT_EQ(main->eval_async("const r = await window.tovrel.echo(1, 'ก', {t: 'mm', x: 0.5, y: [true, null]});"
                                   "return JSON.stringify(r)",
                                   10s),
                  R"([1,"ก",{"t":"mm","x":0.5,"y":[true,null]}])");
        EXPECT_EQ(main->eval_async("const v = await window.tovrel.nothing(); return v === null ? 'null' : typeof v",
                                   5s),
                  "null");
        EXPECT_EQ(main->eval_async("return await window.tovrel.fail().then(() => 'resolved', "
                                   "(e) => (e instanceof Error) + ' ' + e.message)",
                                   5s),
                  "true ส่งไม่ได้: disk full");
        EXPECT_EQ(main->eval_async("return await window.tovrel.unheardOf().catch((e) => e.message)", 5s),
                  "unknown unheardOf");

        // Calls of one operation keep their order even when the page does not wait for them.
        main->eval_async(
            "const all = []; for (let i = 0; i < 40; i++) all.push(window.tovrel.seq(i));"
            "await Promise.all(all); return true",
            10s);
        std::vector<int> expected(40);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(state->order, expected);

        // A handler that waits holds up neither the GUI loop nor other operations.
        main->eval("window.pending = window.tovrel.block(); true", 5s);
        EXPECT_EQ(main->eval("1 + 1", 5s), 2);
        EXPECT_EQ(main->eval_async("return await window.tovrel.echo('still')", 5s), Json::parse(R"(["still"])"));
        state->release();
        EXPECT_EQ(main->eval_async("return await window.pending", 5s), "released");
    });
    state->release();
    // The loop ran on this thread: no handler may have run here.
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->threads.empty());
    for (auto id : state->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(WindowTest, EvalReturnsValuesAndFailsOnErrorsAndTimeOuts) {
    auto main = html_window("Eval", "<p id='x'>ready</p>");
    EXPECT_THROW(main->eval("1", 1s), WindowError);  // on the GUI thread it would deadlock
    // Before the loop runs nothing can answer: the caller gets its time-out, and the abandoned
    // request must not run once the loop starts.
    std::thread early([&] { EXPECT_THROW(main->eval("window.early = true", 200ms), WindowError); });
    early.join();

    with_loop(main, [&] {
        // Issued at once after creation: waits for the page rather than running in an empty one.
        EXPECT_EQ(main->eval("document.getElementById('x').textContent", 10s), "ready");
        EXPECT_EQ(main->eval("window.early === undefined", 5s), true);

        const std::vector<std::pair<std::string, Json>> cases = {
            {"1 + 2", 3},
            {"2.5 * 2", 5.0},
            {"'สวัสดี' + '\\n\"'", "สวัสดี\n\""},
            {"[1, [true, 'x', null]]", Json::parse(R"([1, [true, "x", null]])")},
            {"({b: {c: [1]}})", Json::parse(R"({"b": {"c": [1]}})")},
            {"undefined", nullptr},
            {"null", nullptr},
            {"var declared = 4; declared * 2", 8},
        };
        for (const auto& [script, expected] : cases) EXPECT_EQ(main->eval(script, 5s), expected) << script;
        // eval_async awaits Promises and keeps the members of objects in order.
        EXPECT_EQ(
            main->eval_async("return await new Promise((r) => setTimeout(() => r({z: 1, a: [2]}), 50))", 5s).dump(),
            R"({"z":1,"a":[2]})");
        EXPECT_EQ(main->eval_async("return undefined", 5s), nullptr);
        EXPECT_EQ(main->eval_async("return () => 1", 5s), nullptr);

        try {
            main->eval("notDefinedAnywhere()", 5s);
            ADD_FAILURE() << "no error";
        } catch (const WindowError& e) {
            EXPECT_NE(std::string(e.what()).find("notDefinedAnywhere"), std::string::npos) << e.what();
        }
        try {
            main->eval_async("throw new Error('boom')", 5s);
            ADD_FAILURE() << "no error";
        } catch (const WindowError& e) {
            EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos) << e.what();
        }

        EXPECT_THROW(main->eval_async("return new Promise(() => {})", 200ms), WindowError);
        // The answer comes after the caller gave up; it must land harmlessly.
        EXPECT_THROW(main->eval("const t = Date.now(); while (Date.now() - t < 400) {} 7", 50ms), WindowError);
        EXPECT_EQ(main->eval("8", 5s), 8);
    });
}

TEST_F(WindowTest, ViewerFromAnotherThreadOutlivesTheLoopWithoutKeepingItGoing) {
    auto main = html_window("Owner", "<p>main</p>");
    std::shared_ptr<Window> viewer;

    with_loop(main, [&] {
        WindowOptions options;
        options.title = "Tovrel Viewer — 123";
        options.width = 1150;
        options.height = 720;
        options.background = "#000000";
        options.content = PageHtml{"<!doctype html><meta charset='utf-8'><canvas id='c'></canvas>"};
        options.bridge = [](const std::string& op, const Json& args) -> Json {
            return Json{{"op", op}, {"n", args.size()}};
        };
        viewer = facility->create_window(options);

        EXPECT_EQ(viewer->eval_async("return await window.tovrel.input({t: 'mm'})", 10s),
                  Json::parse(R"({"op": "input", "n": 1})"));
        Geometry g = wait_shown("Tovrel Viewer — 123");
        EXPECT_EQ(g.width, 1150);
        EXPECT_EQ(g.height, 720);
        std::string hints = test::run_command("xprop -id " + g.id + " _MOTIF_WM_HINTS");
        EXPECT_EQ(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;  // keeps its frame
        test::TempDir dir;
        EXPECT_TRUE(wait_until([&] { return screen_pixel(dir.path() / "v.png", g.x + 1100, g.y + 700) == "000000"; }));

        WindowOptions missing = options;
        missing.content = PageFile{"/nonexistent/ui.html"};
        EXPECT_THROW(facility->create_window(missing), WindowError);
    });

    // The loop ended with the main window although the viewer is still open.
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(viewer->alive());
    EXPECT_FALSE(main->alive());
    EXPECT_THROW(main->eval("1", 1s), WindowError);
    std::thread late([&] {
        EXPECT_THROW(viewer->eval("1", 5s), WindowError);
        WindowOptions late_options;
        late_options.content = PageHtml{""};
        EXPECT_THROW(facility->create_window(late_options), WindowError);
    });
    late.join();
    viewer->destroy();
    EXPECT_FALSE(viewer->alive());
    viewer->destroy();
    viewer->minimize();
}

TEST_F(WindowTest, WindowsCloseFromAnyThreadAndEvalThenFails) {
    auto main = html_window("Closer", "<p>main</p>");
    // Asked for before the loop runs: it must still be built on the GUI thread once it does.
    std::shared_ptr<Window> second;
    std::thread creator([&] { second = html_window("Second", "<p>second</p>"); });
    std::this_thread::sleep_for(300ms);
    with_loop(main, [&] {
        creator.join();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->eval("2", 10s), 2);
        second->minimize();
        second->destroy();
        EXPECT_FALSE(second->alive());
        EXPECT_THROW(second->eval("2", 5s), WindowError);
        EXPECT_TRUE(wait_until([] { return !geometry_of("Second").viewable; }));
        EXPECT_EQ(main->eval("3", 5s), 3);
    });
    EXPECT_FALSE(main->alive());
}

// What a page, a frame in it or a dropped link could do to reach another page, or to reach
// the bridge without being the window's own page. The window must stay on its page, and no
// bridge call may come from anything but its own bridge script.
TEST_F(WindowTest, AViewShowsOnlyItsOwnPageAndHearsOnlyItsOwnBridge) {
    test::TempDir dir;
    // A page that, once shown, tells the bridge it got there.
    const std::string foreign_page =
        "<!doctype html><script>window.marker = 'foreign';"
        "if (window.tovrel) window.tovrel.foreign('via the bridge');"
        "window.webkit.messageHandlers.tovrel.postMessage({op: 'foreign', args: '[]'});</script>";
    std::ofstream(dir.path() / "foreign.html") << foreign_page;
    std::ofstream(dir.path() / "ui.html") << "<!doctype html><meta charset='utf-8'><body><p id='myId'>own</p>"
                                             "<script>window.marker = 'own';</script></body>";
    const std::string foreign = "file://" + (dir.path() / "foreign.html").string();
    const std::string own = "file://" + (dir.path() / "ui.html").string();

    auto heard = std::make_shared<std::vector<std::string>>();
    auto heard_mu = std::make_shared<std::mutex>();
    BridgeHandler bridge = [heard, heard_mu](const std::string& op, const Json&) -> Json {
        std::lock_guard lock(*heard_mu);
        heard->push_back(op);
        return "heard";
    };
    WindowOptions options;
    options.title = "Guarded";
    options.width = 500;
    options.height = 400;
    options.content = PageFile{dir.path() / "ui.html"};
    options.bridge = bridge;
    auto main = facility->create_window(options);

    struct Attempt {
        const char* name;
        std::string script;  // run as the body of an async function in the page
    };
    const std::vector<Attempt> attempts = {
        {"the page sets its location", "location.href = '" + foreign + "';"},
        {"a link is clicked",
         "const a = document.createElement('a'); a.href = '" + foreign + "'; document.body.appendChild(a); a.click();"},
        {"a form is sent elsewhere", "const f = document.createElement('form'); f.action = '" + foreign +
                                         "'; document.body.appendChild(f); f.submit();"},
        {"a site on the network", "location.assign('https://example.invalid/');"},
        {"a data page", "location.href = 'data:text/html,' + encodeURIComponent(" + Json(foreign_page).dump() + ");"},
        {"a new window", "if (window.open('" + foreign + "') !== null) throw new Error('a window opened');"},
        {"a frame of another page",
         "const f = document.createElement('iframe'); f.src = '" + foreign + "'; document.body.appendChild(f);"},
        {"a frame of inline text", "const f = document.createElement('iframe'); f.srcdoc = " +
                                       Json(foreign_page).dump() + "; document.body.appendChild(f);"},
    };

    with_loop(main, [&] {
        ASSERT_EQ(main->eval("window.marker", 10s), "own");
        for (const auto& attempt : attempts) {
            SCOPED_TRACE(attempt.name);
            main->eval_async(attempt.script, 5s);
            std::this_thread::sleep_for(700ms);  // a local page loads in far less
            EXPECT_EQ(main->eval("window.marker", 5s), "own");
            EXPECT_EQ(main->eval("location.href", 5s), own);
        }

        // Posted to the handler by hand, as any other page or frame would: refused.
        for (const std::string token : {"", ", token: 'guess'", ", token: 0"}) {
            SCOPED_TRACE(token);
            EXPECT_EQ(main->eval_async("return await window.webkit.messageHandlers.tovrel.postMessage("
                                       "{op: 'foreign', args: '[]'" +
                                           token + "}).then(() => 'taken', (e) => e.message)",
                                       5s),
                      "bridge call refused: not from this window's page");
        }
        // The page's own bridge still works.
        EXPECT_EQ(main->eval_async("return await window.tovrel.own()", 5s), "heard");

        // A page given as text has an empty address of its own; going there would wipe it.
        auto text_page = html_window("Text page", "<script>window.marker = 'own';</script>");
        EXPECT_EQ(text_page->eval("window.marker", 10s), "own");
        text_page->eval("location.href = 'about:blank'; true", 5s);
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(text_page->eval("window.marker", 5s), "own");
        text_page->destroy();
    });
    std::lock_guard lock(*heard_mu);
    EXPECT_EQ(*heard, std::vector<std::string>{"own"});
}

// Waits for a dialog's answer; a dialog left open is cancelled, so that the test cannot hang.
template <class Future>
bool answered(Future& future) {
    if (future.wait_for(10s) == std::future_status::ready) return true;
    for (int tries = 0; tries < 20 && future.wait_for(500ms) != std::future_status::ready; ++tries)
        test::run_command("xdotool key Escape");
    if (future.wait_for(0ms) != std::future_status::ready)
        throw std::runtime_error("a file dialog stayed open after 20 Escape presses");
    return false;
}

// Focuses the dialog with this title, then plays the xdotool commands with pauses between.
void answer_dialog(const std::string& title, const std::vector<std::string>& commands) {
    std::string id;
    wait_until([&] {
        return !(id = test::run_command("xdotool search --onlyvisible --name '" + title + "' | head -1")).empty();
    });
    ASSERT_FALSE(id.empty()) << title;
    id.erase(id.find_last_not_of('\n') + 1);
    std::this_thread::sleep_for(300ms);
    test::run_command("xdotool windowfocus --sync " + id);
    for (const auto& command : commands) {
        test::run_command("xdotool " + command);
        std::this_thread::sleep_for(300ms);
    }
}

TEST_F(WindowTest, FileDialogsFromAWorkerAreAnsweredOrCancelled) {
    auto main = html_window("Dialogs", "<p>dialogs</p>");
    with_loop(main, [&] {
        EXPECT_EQ(main->eval("1", 10s), 1);

        auto cancelled = std::async(std::launch::async,
                                    [&] { return facility->save_file(*main, "บันทึกไฟล์", "รายงาน.txt"); });
        answer_dialog("บันทึกไฟล์", {"key Escape"});
        ASSERT_TRUE(answered(cancelled));
        EXPECT_EQ(cancelled.get(), std::nullopt);

        // Only the name is offered, never a folder that came with it.
        auto chosen = std::async(std::launch::async,
                                 [&] { return facility->save_file(*main, "บันทึกไฟล์", "../../รายงาน.txt"); });
        answer_dialog("บันทึกไฟล์", {"key Return"});
        ASSERT_TRUE(answered(chosen));
        auto path = chosen.get();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->filename(), "รายงาน.txt");
        EXPECT_TRUE(path->is_absolute());

        test::TempDir dir;
        std::ofstream(dir.path() / "pick.txt") << "x";
        auto opened = std::async(std::launch::async, [&] { return facility->open_file(*main, "เปิดไฟล์"); });
        answer_dialog("เปิดไฟล์",
                      {"key ctrl+l", "type --delay 30 '" + (dir.path() / "pick.txt").string() + "'", "key Return"});
        ASSERT_TRUE(answered(opened));
        EXPECT_EQ(opened.get(), dir.path() / "pick.txt");
    });
}

}  // namespace
}  // namespace tovrel
