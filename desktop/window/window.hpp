#pragma once
// Desktop windows showing a web page, with a bridge from the page to the program.
// Platform-neutral: the Linux implementation lives in gtk/window_gtk.cpp.
//
// Threads: the facility is made and run() is called on the main thread, which becomes the GUI
// thread. Every other operation may be called from any thread; the ones that wait on the page
// or on the user (eval, eval_async, open_file, save_file) refuse the GUI thread, where they
// could never be answered. Bridge handlers never run on the GUI thread: calls of one operation
// in one window run one at a time in the order the page made them, calls of different
// operations run side by side, so a handler may wait on page scripts and dialogs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace tovrel {

// Every failure of a window operation (window gone, page not loaded in time, script error,
// time-out, GUI loop ended).
class WindowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bridge operation called by the page as `window.tovrel.<op>(...args)`. Runs on a worker
// thread; its result resolves the page's Promise (null for none), and an exception rejects it
// with an Error whose message is e.what().
using BridgeHandler = std::function<nlohmann::ordered_json(const std::string& op, const nlohmann::ordered_json& args)>;

struct PageFile {
    std::filesystem::path path;
};
struct PageHtml {
    std::string html;
};

struct WindowOptions {
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool frameless = false;  // no system title bar or border
    // A primary-button press on the page moves the window, except on button, input, textarea,
    // select, a, label, [contenteditable] and anything inside [data-no-drag].
    bool drag_by_body = false;
    std::string background;                    // CSS colour such as "#0b1220"; empty keeps the default
    std::variant<PageFile, PageHtml> content;  // PageHtml loads with no base address (about:blank)
    BridgeHandler bridge;                      // empty: every bridge call rejects
};

class Window {
public:
    virtual ~Window() = default;

    // Evaluates a script in the page and returns its completion value as JSON (undefined gives
    // null; a function or a Promise fails; objects may come back with their members in another
    // order). Waits for the page's first load to finish, all within `timeout`. Any thread but
    // the GUI thread. Throws WindowError.
    virtual nlohmann::ordered_json eval(const std::string& js, std::chrono::milliseconds timeout) = 0;

    // Runs `body` as the body of an async function in the page and returns the value it
    // returns, awaited when it is a Promise, as JSON.stringify gives it (members in order;
    // undefined and values without a JSON form give null). Otherwise the same rules as eval.
    virtual nlohmann::ordered_json eval_async(const std::string& body, std::chrono::milliseconds timeout) = 0;

    // Any thread; do nothing once the window is gone.
    virtual void minimize() = 0;
    virtual void destroy() = 0;

    // False once the window was destroyed or closed by the user.
    virtual bool alive() const = 0;
};

struct FacilityOptions {
    // The main window can be driven by WebDriver. Only in builds with TOVREL_AUTOMATION;
    // elsewhere asking for it throws.
    bool automation = false;
    // Windows shows a page in a browser: a main window whose page has not connected by then
    // makes run() throw WindowError (a browser that opened but never loaded it).
    std::chrono::milliseconds page_limit = std::chrono::seconds(60);
};

// One per process. Create it and call run() on the main thread.
class WindowFacility {
public:
    virtual ~WindowFacility() = default;

    // Any thread, also while run() is going; blocks until the window exists (a call from
    // another thread before run() waits for run()). The first window created while no main
    // window is open becomes the main window. Throws WindowError when the page file is
    // missing or the GUI loop has ended.
    virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;

    // The platform's file dialogs, modal to `parent`, with the caller's title (the texts are
    // the front end's, in its language). Any thread but the GUI thread; block until the user
    // answers: the chosen path, or nullopt when cancelled. Throws WindowError when the GUI
    // loop ends first. save_file offers only the last component of the name.
    virtual std::optional<std::filesystem::path> open_file(Window& parent, const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> save_file(Window& parent, const std::string& title,
                                                           const std::string& suggested_name) = 0;

    // The GUI loop, on the main thread. Returns once the main window has been closed or
    // destroyed; other windows do not keep it going.
    virtual void run() = 0;
};

// The platform's facility. Throws WindowError when no display can be opened.
std::unique_ptr<WindowFacility> make_window_facility(const FacilityOptions& options = {});

}  // namespace tovrel
