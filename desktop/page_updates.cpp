#include "desktop/page_updates.hpp"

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

    // The log line, if any, is written after the lock is let go.
    bool post(Update u) {
        std::string note;
        const bool taken = take(std::move(u), note);
        if (!note.empty()) std::cerr << name << ": " << note << std::endl;
        return taken;
    }

    bool take(Update u, std::string& note) {
        std::lock_guard lock(mu);
        if (u.js.size() > limits.max_script_bytes) {
            note = "page update refused: " + std::to_string(u.js.size()) + " bytes, over the bound of " +
                   std::to_string(limits.max_script_bytes);
            return false;
        }
        // Behind, a value update takes the place of its waiting predecessor, so value updates
        // never outnumber the values a page has: they are taken even when the queue is full,
        // and the latest status or progress is shown however many other updates were refused.
        if (!u.key.empty()) {
            if (waiting.size() >= limits.behind_from || full_for(u)) drop_waiting(u.key);
        } else if (full_for(u)) {
            if (refused_in_a_row++ == 0)
                note = "page updates refused: the page is behind by " + std::to_string(waiting.size()) + " updates";
            return false;
        } else if (refused_in_a_row > 0) {
            note = "page updates taken again after " + std::to_string(refused_in_a_row) + " refused";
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

    // Under mu. Every waiting update with that key (several, if they came while the page kept up).
    void drop_waiting(const std::string& key) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->key != key) {
                ++it;
                continue;
            }
            waiting_bytes -= it->js.size();
            if (it->ran) it->ran->mark();  // superseded counts as run: its value is shown by the newer one
            it = waiting.erase(it);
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
