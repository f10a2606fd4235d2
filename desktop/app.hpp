#pragma once
// The desktop client's front end of a Session: it turns the session's events into main
// page updates and the status, and the main page's bridge calls into session operations.
// It owns what is the desktop's alone: the main window and the page, the viewer window
// with its frame pump, the file dialogs, the page-readiness probe and the status.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/worker_threads.hpp"
#include "core/crypto/seal.hpp"
#include "core/session/session.hpp"
#include "desktop/page_updates.hpp"
#include "desktop/window/window.hpp"

namespace tovrel {

// Waits and periods of the page side; tests shorten them.
struct AppTimings {
    int probe_count = 10;                           // page readiness probes after admission
    std::chrono::milliseconds probe_wait{300};      // after every probe that is not "ok"
    std::chrono::milliseconds probe_timeout{2000};  // bound on one probe's answer
    std::chrono::milliseconds page_timeout{10000};  // bound on one page update, and on waiting for one
    std::chrono::milliseconds frame_period{60};     // frame pump
    std::chrono::milliseconds video_period{33};     // frame pump while video pictures come
    std::chrono::milliseconds draw_timeout{5000};   // bound on one drawFrame call
};

struct AppOptions {
    // The session's service, relay timings, share period, chunk wait, and screen and input
    // facilities. A null service means the built-in host with the desktop retry profile;
    // the features, relay stages and policies are the App's own and set by it.
    SessionOptions session;
    AppTimings timings;
};

class App {
public:
    // `facility` makes the viewer windows and the file dialogs; it outlives the App.
    App(Creds creds, WindowFacility& facility, AppOptions options = {});
    // Stops the relay loop and waits for every thread (tests; the program exits without
    // destroying it).
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- start-up ----
    // Starts the network thread (body: net_thread).
    void start_network();
    void net_thread();
    void set_window(std::shared_ptr<Window> window);
    std::shared_ptr<Window> window() const;
    // The main window's bridge: the operation of that name with the page's arguments.
    Json bridge(const std::string& op, const Json& args);
    BridgeHandler bridge_handler();

    // ---- page updates and the status ----
    // Both go through the main window's one queue (PageUpdates), so updates reach the page
    // in the order they were issued; a lone value update (value_key) replaces a waiting one
    // of the same value. Dropped before the main window exists; failures are ignored.
    // Queues js and waits until it has run, at most page_timeout.
    void run_page_update(const std::string& js);
    // Queues js and returns at once.
    void post_page_update(std::string js);
    // Keeps the status (get_status) and posts it to the page.
    void show_status(const std::string& kind, const std::string& text);
    Json get_status() const;

    // ---- bridge operations of the window ----
    void minimize();
    void close_app();
    void copy_id();
    std::string send_file();
    bool save_incoming_file(const std::string& name, const std::string& data_b64);

    Session& session() { return session_; }
    const Session& session() const { return session_; }

private:
    SessionOptions session_options(SessionOptions given);
    std::shared_ptr<PageUpdates> main_page() const;
    void await_page();
    void on_event(const Json& ev);
    void set_status_now(const std::string& kind, const std::string& text);

    // what the session's events show (app_events.cpp)
    void show_online(const Json& ev);
    void show_offline(const Json& ev);
    void show_connecting(const Json& ev);
    void show_incoming(const Json& ev);
    void show_viewing(const Json& ev);
    void show_code(const Json& ev);
    void show_wrong_pins(const Json& ev);
    void show_reset();
    void show_note(const Json& ev);
    void show_chat(const Json& ev);
    void show_file_progress(const std::string& text);
    void save_received_file(const Json& ev);

    // the viewer (app_viewer.cpp)
    void open_viewer(const std::string& code);
    void frame_pump(std::uint64_t turn, const std::shared_ptr<PageUpdates>& page);
    // Follows the session into and out of viewing, before the event is shown.
    void track_viewer(const Json& ev);
    void end_viewer();
    bool viewer_current(std::uint64_t turn);

    // the save step of a received file (app_files.cpp)
    void save_file(const std::string& name, const std::string& save_as, const std::filesystem::path& received);
    void show_file_refused(const Json& ev);

    WindowFacility& facility_;
    AppTimings timings_;

    mutable std::mutex mu_;  // guards the fields below, one access at a time
    std::shared_ptr<Window> window_;
    std::shared_ptr<PageUpdates> page_;  // the main window's updates
    std::string status_kind_ = "busy";
    std::string status_text_ = "กำลังเชื่อมต่อ...";

    // The viewer of the session that views now. Each time the session starts or stops
    // viewing the turn moves on; a window, its pump and its input belong to one turn, so
    // a repeated start opens no second window and an old window never gets new frames.
    std::mutex viewer_mu_;
    std::uint64_t viewer_turn_ = 0;
    bool viewer_wanted_ = false;                // viewing: a viewer is open or on its way
    bool viewer_claimed_ = false;               // a thread opens this turn's window
    std::shared_ptr<PageUpdates> viewer_page_;  // this turn's window, once open

    Session session_;  // after what its events touch, before the threads that use it
    std::thread net_;
    WorkerThreads workers_;
};

}  // namespace tovrel
