#include "webui/page_updates.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace tovrel {

namespace {

// Tells whoever waits for one update that it has run.
struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void mark() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds within) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, within, [&] { return done; });
    }
};

struct Update {
    std::string js;
    std::string key;
    std::shared_ptr<Ran> ran;  // null: nobody waits
};

}  // namespace

// Shared with the drain thread, which may outlive the PageUpdates.
struct PageUpdates::Queue : std::enable_shared_from_this<Queue> {
    std::shared_ptr<Window> window;
    PageUpdateLimits limits;
    std::string name;

    std::mutex mu;
    std::deque<Update> waiting;
    std::size_t waiting_bytes = 0;
    bool draining = false;             // a drain thread runs
    std::size_t refused_in_a_row = 0;  // while full: reported when it begins and when it ends

    bool post(Update u) {
        std::lock_guard lock(mu);
        if (u.js.size() > limits.max_script_bytes) {
            std::cerr << name << ": page update refused: " << u.js.size() << " bytes, over the bound of "
                      << limits.max_script_bytes << std::endl;
            return false;
        }
        // A value update takes the place of its waiting predecessor, so value updates never
        // outnumber the values a page has: they are taken even when the queue is full, and the
        // latest status or progress is shown however many other updates were refused.
        if (!u.key.empty()) {
            drop_waiting(u.key);
        } else if (full_for(u)) {
            if (refused_in_a_row++ == 0)
                std::cerr << name << ": page updates refused: the page is behind by " << waiting.size()
                          << " updates" << std::endl;
            return false;
        } else if (refused_in_a_row > 0) {
            std::cerr << name << ": page updates taken again after " << refused_in_a_row << " refused" << std::endl;
            refused_in_a_row = 0;
        }
        waiting_bytes += u.js.size();
        waiting.push_back(std::move(u));
        if (!draining) {
            draining = true;
            std::thread([self = shared_from_this()] { self->drain(); }).detach();
        }
        return true;
    }

    // Under mu.
    bool full_for(const Update& u) const {
        return waiting.size() >= limits.max_waiting || waiting_bytes + u.js.size() > limits.max_waiting_bytes;
    }

    // Under mu.
    void drop_waiting(const std::string& key) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->key != key) continue;
            waiting_bytes -= it->js.size();
            if (it->ran) it->ran->mark();  // superseded counts as run: its value is shown by the newer one
            waiting.erase(it);
            return;  // at most one waits per key
        }
    }

    void drain() {
        for (;;) {
            Update u;
            {
                std::lock_guard lock(mu);
                if (waiting.empty()) {
                    draining = false;
                    return;
                }
                u = std::move(waiting.front());
                waiting.pop_front();
                waiting_bytes -= u.js.size();
            }
            try {
                window->eval(u.js, limits.timeout);
            } catch (...) {
                // A page update that fails is dropped: the window is gone or the page is busy.
            }
            if (u.ran) u.ran->mark();
        }
    }
};

PageUpdates::PageUpdates(std::shared_ptr<Window> window, PageUpdateLimits limits, std::string name)
    : window_(window), queue_(std::make_shared<Queue>()) {
    queue_->window = std::move(window);
    queue_->limits = limits;
    queue_->name = std::move(name);
}

PageUpdates::~PageUpdates() = default;

bool PageUpdates::post(std::string js, std::string key) {
    return queue_->post(Update{std::move(js), std::move(key), nullptr});
}

bool PageUpdates::post_and_wait(std::string js, std::chrono::milliseconds within) {
    auto ran = std::make_shared<Ran>();
    if (!queue_->post(Update{std::move(js), {}, ran})) return false;
    return ran->wait(within);
}

}  // namespace tovrel
