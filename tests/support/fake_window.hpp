/*
 * Implements the window interfaces in memory. FakeFacility creates FakeWindows and keeps a shared
 * pointer to each, so a test can wait for one and inspect it even after the code under test lets
 * go of it. Scripts travel from that code into eval, which records and answers them; fake_call
 * goes the other way, into the bridge given in the options. Each object guards its state with its
 * own mutex and signals its condition variable when a script or a window is added.
 */
#pragma once
// A window layer that records instead of showing: every page script, every bridge result,
// every dialog. Scripts can be answered (the readiness probe) or made to fail.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/window/window.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

class FakeWindow : public Window {
public:
    explicit FakeWindow(WindowOptions options) : fake_options(std::move(options)) {}

    Json eval(const std::string& js, std::chrono::milliseconds) override {
        std::function<Json(const std::string&)> answer;
        {
            std::lock_guard lock(mu_);
            scripts_.push_back(js);
            // Copied so that it can run after the lock is released: the mutex is not recursive,
            // and an answer may itself use this window.
            answer = fake_answer_;
        }
        cv_.notify_all();
        // Checked after recording, so a script sent to a destroyed window is still in the log
        // although the call throws.
        if (!alive()) throw WindowError("window gone");
        // Without an answer set, the script yields a null Json.
        return answer ? answer(js) : Json();
    }
    Json eval_async(const std::string& body, std::chrono::milliseconds timeout) override {
        // The prefix lets tests and answers tell the two kinds apart: the body "return 1" is
        // recorded as "async:return 1". A search for the bare body still finds it.
        return eval("async:" + body, timeout);
    }
    void minimize() override {
        std::lock_guard lock(mu_);
        ++minimized_;
    }
    void destroy() override {
        std::lock_guard lock(mu_);
        // Only the flag changes, so scripts and results stay readable afterwards.
        alive_ = false;
    }
    bool alive() const override {
        std::lock_guard lock(mu_);
        return alive_;
    }

    // ---- for tests ----
    const WindowOptions fake_options;

    // The answer to every script from now on (throwing makes the script fail).
    void fake_answer_with(std::function<Json(const std::string&)> answer) {
        std::lock_guard lock(mu_);
        fake_answer_ = std::move(answer);
    }
    std::vector<std::string> fake_scripts() const {
        std::lock_guard lock(mu_);
        return scripts_;
    }
    int fake_minimized() const {
        std::lock_guard lock(mu_);
        return minimized_;
    }
    std::size_t fake_count(const std::function<bool(const std::string&)>& match) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        // match runs with the mutex held, so it must not call methods of this window that lock it.
        for (const auto& s : scripts_) n += match(s) ? 1 : 0;
        return n;
    }
    std::size_t fake_count(const std::string& fragment) const {
        return fake_count([&](const std::string& s) { return s.find(fragment) != std::string::npos; });
    }
    // Waits until some recorded script contains `fragment`; returns it, or nullopt on time-out.
    std::optional<std::string> fake_wait(const std::string& fragment, std::chrono::milliseconds within = 5s,
                                         std::size_t nth = 1) const {
        std::unique_lock lock(mu_);
        std::optional<std::string> found;
        // Each wake-up counts again from the start of the log, so scripts recorded before the call
        // count too, unless fake_clear removed them. nth counts scripts, not occurrences: with
        // "a", "b", "aa" recorded, fragment "a" and nth 2 return "aa".
        cv_.wait_for(lock, within, [&] {
            std::size_t n = 0;
            for (const auto& s : scripts_)
                if (s.find(fragment) != std::string::npos && ++n == nth) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    void fake_clear() {
        std::lock_guard lock(mu_);
        scripts_.clear();
    }

    // Calls the page's bridge like the page would; records and returns the result.
    Json fake_call(const std::string& op, const Json& args = Json::array()) {
        try {
            // The bridge runs without the lock, so it may call eval on this window. The result is
            // recorded only once the bridge returns.
            Json result = fake_options.bridge(op, args);
            std::lock_guard lock(mu_);
            results_.push_back({op, result, ""});
            return result;
        } catch (const std::exception& e) {
            std::lock_guard lock(mu_);
            // A failed call is recorded with a null value and the message, then thrown on to the
            // caller.
            results_.push_back({op, nullptr, e.what()});
            throw;
        }
    }
    // One finished bridge call; error stays empty when the bridge returned normally.
    struct Result {
        std::string op;
        Json value;
        std::string error;
    };
    std::vector<Result> fake_results() const {
        std::lock_guard lock(mu_);
        return results_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> scripts_;
    std::vector<Result> results_;
    std::function<Json(const std::string&)> fake_answer_;
    int minimized_ = 0;
    bool alive_ = true;
};

class FakeFacility : public WindowFacility {
public:
    std::shared_ptr<Window> create_window(const WindowOptions& options) override {
        auto w = std::make_shared<FakeWindow>(options);
        {
            std::lock_guard lock(mu_);
            // Thrown before the window is stored, so a failed creation does not count for
            // fake_wait_window. The switch stays on until a test turns it off.
            if (fake_fail_create_) throw WindowError("cannot create a window");
            windows_.push_back(w);
        }
        cv_.notify_all();
        return w;
    }
    // Returns at once with the path preset by fake_set_open, or nullopt while none is set. The
    // same answer serves every later call.
    std::optional<std::filesystem::path> open_file(Window&, const std::string& title) override {
        std::lock_guard lock(mu_);
        titles_.push_back(title);
        return open_answer_;
    }
    std::optional<std::filesystem::path> save_file(Window&, const std::string& title,
                                                   const std::string& suggested) override {
        std::lock_guard lock(mu_);
        titles_.push_back(title);
        // Only save dialogs add here, while titles_ gets both kinds: one open followed by one save
        // leaves two titles but one suggestion, so the indexes differ.
        suggested_.push_back(suggested);
        return save_answer_;
    }
    // Returns immediately, as there is no GUI loop to run.
    void run() override {}

    // ---- for tests ----
    void fake_set_open(std::optional<std::filesystem::path> p) {
        std::lock_guard lock(mu_);
        open_answer_ = std::move(p);
    }
    void fake_set_save(std::optional<std::filesystem::path> p) {
        std::lock_guard lock(mu_);
        save_answer_ = std::move(p);
    }
    void fake_fail_create(bool on) {
        std::lock_guard lock(mu_);
        fake_fail_create_ = on;
    }
    std::vector<std::string> fake_suggested() const {
        std::lock_guard lock(mu_);
        return suggested_;
    }
    // The titles of every dialog shown, in order.
    std::vector<std::string> fake_dialog_titles() const {
        std::lock_guard lock(mu_);
        return titles_;
    }
    std::vector<std::shared_ptr<FakeWindow>> fake_windows() const {
        std::lock_guard lock(mu_);
        return windows_;
    }
    // Waits for the n-th window made (1-based).
    std::shared_ptr<FakeWindow> fake_wait_window(std::size_t n, std::chrono::milliseconds within = 5s) const {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, within, [&] { return windows_.size() >= n; });
        // The size is tested again because the wait may have timed out, which gives nullptr. For n
        // = 2 the window at index 1 is returned.
        return windows_.size() >= n ? windows_[n - 1] : nullptr;
    }

private:
    // Mutable, like the condition variable, so that the const readers can lock and wait.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::vector<std::string> suggested_;
    std::vector<std::string> titles_;
    bool fake_fail_create_ = false;
    std::optional<std::filesystem::path> open_answer_;
    std::optional<std::filesystem::path> save_answer_;
};

}  // namespace tovrel::test
