#pragma once
// A clipboard without a display: the test plays the user who copies on this machine, and
// reads what was set and on which thread. Like a real one it never reports its own text.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/clipboard.hpp"

namespace tovrel::test {

// Shared by the test and the clipboards opened from it.
class FakeClipboardDesk {
public:
    // The factory a ClipboardShare or a Session opens clipboards with.
    std::function<std::unique_ptr<Clipboard>(ClipboardChanged)> opener() {
        return [this](ClipboardChanged on_change) -> std::unique_ptr<Clipboard> {
            {
                std::lock_guard lock(mu_);
                on_change_ = std::move(on_change);
                ++opened_;
            }
            cv_.notify_all();
            return std::make_unique<Fake>(*this);
        };
    }

    // The user copies `text`: reported at once, on the calling thread, once a clipboard is open.
    void copy(const std::string& text) {
        ClipboardChanged report;
        {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return opened_ > 0; }))
                throw std::runtime_error("no clipboard was opened within 5 s");
            report = on_change_;
        }
        report(text);
    }

    struct Set {
        std::string text;
        std::thread::id thread;
    };
    std::vector<Set> set() const {
        std::lock_guard lock(mu_);
        return set_;
    }
    // Waits until `n` texts were set; false after `limit`.
    bool wait_set(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return set_.size() >= n; });
    }
    int opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }

private:
    class Fake : public Clipboard {
    public:
        explicit Fake(FakeClipboardDesk& desk) : desk_(desk) {}
        void set_text(std::string text) override {
            {
                std::lock_guard lock(desk_.mu_);
                desk_.set_.push_back({std::move(text), std::this_thread::get_id()});
            }
            desk_.cv_.notify_all();
        }

    private:
        FakeClipboardDesk& desk_;
    };

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    ClipboardChanged on_change_;
    int opened_ = 0;
    std::vector<Set> set_;
};

}  // namespace tovrel::test
