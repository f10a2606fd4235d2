#pragma once
// The desktop client's application object: all client state, the main page's bridge
// operations, page updates and the status, and the relay, session, sharing, viewing,
// chat and file-transfer work built on core/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>

#include "core/platform/capture.hpp"
#include "core/credentials.hpp"
#include "core/platform/input_backend.hpp"
#include "core/json.hpp"
#include "core/net/relay_link.hpp"
#include "core/seal.hpp"
#include "core/net/service_client.hpp"
#include "core/session_state.hpp"
#include "webui/worker_threads.hpp"
#include "webui/window/window.hpp"

namespace tovrel {

// Waits and periods of the client; tests shorten them.
struct AppTimings {
    int probe_count = 10;                             // page readiness probes after admission
    std::chrono::milliseconds probe_wait{300};        // after every probe that is not "ok"
    std::chrono::milliseconds probe_timeout{2000};    // bound on one probe's answer
    std::chrono::milliseconds page_timeout{10000};    // bound on one page update
    std::chrono::milliseconds frame_period{60};       // frame pump
    std::chrono::milliseconds draw_timeout{5000};     // bound on one drawFrame call
    std::chrono::nanoseconds share_period{66'666'667};  // 1/15 s after each screen frame
    std::chrono::milliseconds chunk_wait{10000};      // file send worker, per chunk
};

struct AppOptions {
    // The device service; null means the built-in host with the desktop retry profile.
    std::shared_ptr<ServiceClient> service;
    RelayTimings relay;
    AppTimings timings;
    // The screen and input facilities; empty means the platform's own.
    std::function<std::unique_ptr<ScreenCapture>()> open_capture;
    std::function<std::unique_ptr<InputBackend>()> open_input;
};

// One file being received: the chunks in arrival order.
struct IncomingFile {
    std::optional<std::string> fid;
    std::string name;
    std::uint64_t size = 0;
    std::map<std::size_t, Bytes> chunks;  // by arrival number
    std::uint64_t got = 0;
};

class App {
public:
    // `facility` makes the viewer windows and the file dialogs; it outlives the App.
    App(Creds creds, WindowFacility& facility, AppOptions options = {});
    // Stops the relay loop and waits for every worker thread (tests; the program exits
    // without destroying it).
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
    // Evaluates js in the main page and waits; every failure is ignored.
    void ui_run(const std::string& js);
    // ui_run on a short-lived thread of its own; returns at once.
    void ui_run_safe(std::string js);
    void ui_set_status(const std::string& kind, const std::string& text);
    Json get_status() const;

    // ---- bridge operations ----
    void minimize();
    void close_app();
    void copy_id();
    void connect_to(const std::string& target, const std::string& pin);
    void answer_incoming(bool ok);
    void end_session();
    void send_chat(const Json& text);
    std::string send_file();
    bool save_incoming_file(const std::string& name, const std::string& data_b64);
    std::optional<Bytes> get_frame();

    // ---- state, each read as one whole value ----
    const Creds& creds() const { return creds_; }
    const std::string& my_pin() const { return my_pin_; }
    std::string device_id() const { return link_.device_id(); }
    std::optional<std::string> peer_pub() const { return state_.peer_pub(); }
    std::optional<SessionKey> key() const { return state_.key(); }
    std::optional<std::string> role() const { return state_.role(); }
    std::optional<std::string> peer_id() const { return state_.peer_id(); }
    bool running() const { return link_.running(); }
    bool has_loop() const { return link_.has_loop(); }
    bool has_injector() const { return state_.has_injector(); }

    // The relay link; the viewer's input goes out through it.
    RelayLink& link() { return link_; }

private:
    friend class ViewerAPI;
    friend struct AppTestAccess;  // tests feed handlers messages the relay never sends

    // relay loop hooks
    void _await_page();
    void _on_online();
    void _on_failed(const std::string& error);
    void _on_control(const Json& msg);
    void _on_media(Bytes msg);

    void _require_loop() const;
    void _reset_session();
    void _set_note(const std::string& text);
    void _on_incoming(const Json& msg);
    void _on_accepted();
    void _on_chat(const Json& msg);
    void _on_file_meta(const Json& msg);
    void _on_file_chunk(std::span<const std::uint8_t> blob);
    bool _take_file_chunk(const Bytes& msg);

    bool _sharing() const;
    bool _viewing() const;
    void _share_screen();
    void _view_window();
    void _frame_pump(std::shared_ptr<Window> viewer);
    void _send_file_worker(std::filesystem::path path, std::string name, std::string fid, std::uint64_t size);
    void _save_file(std::string name, Bytes data);

    Creds creds_;
    WindowFacility& facility_;
    AppOptions options_;
    const std::string my_pin_;
    RelayLink link_;
    SessionState state_;

    mutable std::mutex mu_;  // guards the fields below, one access at a time
    std::shared_ptr<Window> window_;
    std::string status_kind_ = "busy";
    std::string status_text_ = "กำลังเชื่อมต่อ...";

    std::optional<IncomingFile> incoming_file_;  // network thread only

    std::thread net_;
    WorkerThreads workers_;
};

}  // namespace tovrel
