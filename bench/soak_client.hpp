#pragma once
// One desktop client (App) as a process of its own for the soak: the main page and the
// viewer page are stand-ins that count what the App shows instead of drawing it, the
// screen and input are the real ones of $DISPLAY, and the bridge operations come as JSON
// lines on stdin. Nothing it keeps grows with the run's length.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "desktop/window/window.hpp"

namespace tovrel::bench {

// What the pages were shown, as counters.
struct PageCounters {
    std::atomic<long> frames{0};      // drawFrame calls in viewer windows
    std::atomic<long> unreadable{0};  // frames whose screen marker could not be read
    std::atomic<long> age_sum_ms{0};  // over readable frames
    std::atomic<long> oldest_ms{0};
    std::atomic<long> chats{0};     // addChat calls
    std::atomic<long> incoming{0};  // requests shown
};

class CountingWindow : public Window {
public:
    CountingWindow(BridgeHandler bridge, bool viewer, PageCounters& counters)
        : bridge_(std::move(bridge)), viewer_(viewer), counters_(counters) {}
    Json eval(const std::string& js, std::chrono::milliseconds) override;
    Json eval_async(const std::string&, std::chrono::milliseconds) override { return nullptr; }
    void minimize() override {}
    void destroy() override { alive_ = false; }
    bool alive() const override { return alive_; }
    Json call(const std::string& op, const Json& args) { return bridge_(op, args); }

private:
    BridgeHandler bridge_;
    bool viewer_;
    PageCounters& counters_;
    std::atomic<bool> alive_{true};
};

class CountingFacility : public WindowFacility {
public:
    explicit CountingFacility(std::filesystem::path saves) : saves_(std::move(saves)) {}
    std::shared_ptr<Window> create_window(const WindowOptions& options) override;
    std::optional<std::filesystem::path> open_file(Window&, const std::string& title) override;
    std::optional<std::filesystem::path> save_file(Window&, const std::string& title,
                                                   const std::string& suggested_name) override;
    void run() override {}

    void next_open(std::filesystem::path p);
    std::shared_ptr<CountingWindow> latest_viewer();
    PageCounters counters;

private:
    std::mutex mu_;
    std::filesystem::path saves_;
    std::optional<std::filesystem::path> next_open_;
    long saved_ = 0;
    bool have_main_ = false;
    std::shared_ptr<CountingWindow> viewer_;
};

// The client's main: registers with the service at `service_host`, goes online and
// serves commands until stdin ends. Returns the exit status.
int run_soak_client(const std::string& service_host, const std::filesystem::path& saves);

}  // namespace tovrel::bench
