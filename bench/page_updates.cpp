// Figures of the page-update queue with a stand-in page: what issuing one update costs the
// caller while the page evaluates (0.3 ms a script, as a WebKit view does) and while it has
// stopped answering, how fast a burst drains, and how much a flood keeps waiting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/page_script.hpp"
#include "desktop/page_updates.hpp"

namespace {

using namespace std::chrono;
using namespace tovrel;

// Takes a fixed time for each script or blocks, so the queue can be timed without a real view. The
// queue evaluates on it while main switches stalled_, hence the mutex; evaluated is atomic because
// main reads it while scripts are still running.
class StandInPage : public Window {
public:
    nlohmann::ordered_json eval(const std::string&, milliseconds) override {
        {
            std::unique_lock lock(mu_);
            // A stalled page holds its caller here for as long as the stall lasts, whatever time
            // limit was passed in. The condition is checked under mu_, so a resume just before the
            // wait cannot be missed.
            cv_.wait(lock, [&] { return !stalled_; });
        }
        // The sleep is outside the lock, so stall() does not have to wait for a script in
        // progress.
        std::this_thread::sleep_for(300us);
        ++evaluated;
        return nullptr;
    }
    nlohmann::ordered_json eval_async(const std::string& body, milliseconds t) override { return eval(body, t); }
    void minimize() override {}
    void destroy() override {}
    bool alive() const override { return true; }

    void stall(bool on) {
        {
            std::lock_guard lock(mu_);
            stalled_ = on;
        }
        cv_.notify_all();
    }
    std::atomic<long> evaluated{0};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false;
};

struct PostFigures {
    double p50_us, p99_us, max_us;
    int taken;
};

// Times every post on its own, then sorts the durations and reads the percentiles by index: with n
// = 20000, p50 is element 10000 and p99 element 19800. n must be above zero, since an empty vector
// has no element to read.
PostFigures post_many(PageUpdates& page, int n, bool progress) {
    std::vector<double> us;
    int taken = 0;
    for (int i = 0; i < n; ++i) {
        // Progress scripts all write to fileProg, so a newer one can stand in for one still
        // waiting; each chat line is a text of its own.
        std::string js = progress ? set_text_js("fileProg", std::to_string(i) + " %")
                                  : "addChat(\"P\", \"line " + std::to_string(i) + "\", false);";
        // Script and key are built before the clock starts, so only post itself is timed.
        std::string key = value_key(js);
        const auto start = steady_clock::now();
        taken += page.post(std::move(js), std::move(key)) ? 1 : 0;
        us.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back(), taken};
}

void print(const char* what, const PostFigures& f, int n) {
    std::printf("%-44s post p50 %6.2f us  p99 %7.2f us  max %8.2f us  taken %5d of %d\n", what, f.p50_us, f.p99_us,
                f.max_us, f.taken, n);
}

}  // namespace

int main() {
    const int n = 20000;
    {
        auto window = std::make_shared<StandInPage>();
        PageUpdates page(window, PageUpdateLimits{}, "bench");
        const auto start = steady_clock::now();
        const auto f = post_many(page, n, false);
        print("chat lines, page answering", f, n);
        while (window->evaluated < f.taken) std::this_thread::sleep_for(1ms);
        const double s = duration<double>(steady_clock::now() - start).count();
        std::printf("%-44s %ld evaluated in %.2f s (%.0f/s)\n", "", window->evaluated.load(), s, window->evaluated / s);
    }
    {
        auto window = std::make_shared<StandInPage>();
        PageUpdates page(window, PageUpdateLimits{}, "bench");
        window->stall(true);
        print("chat lines, page stalled", post_many(page, n, false), n);
        // This flood meets a queue that still holds what the chat flood left waiting.
        print("progress values, page stalled", post_many(page, n, true), n);
        // Lets a blocked eval return before the scope ends and page is destroyed.
        window->stall(false);
    }
    {
        auto window = std::make_shared<StandInPage>();
        PageUpdates page(window, PageUpdateLimits{}, "bench");
        const auto start = steady_clock::now();
        print("progress values, page answering", post_many(page, n, true), n);
        // Replaced updates are never evaluated, so the count cannot mark the end as it does for
        // chat lines. A fixed 100 ms lets the queue drain instead, and is part of the seconds
        // printed.
        std::this_thread::sleep_for(100ms);
        const double s = duration<double>(steady_clock::now() - start).count();
        std::printf("%-44s %ld of %d evaluated in %.2f s (the rest replaced while waiting)\n", "",
                    window->evaluated.load(), n, s);
    }
    std::printf("bound while stalled: %zu waiting updates, %zu bytes together, %zu bytes a script\n",
                PageUpdateLimits{}.max_waiting, PageUpdateLimits{}.max_waiting_bytes,
                PageUpdateLimits{}.max_script_bytes);
    return 0;
}
