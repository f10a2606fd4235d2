#pragma once
// Background threads of a session or a front end (share loops, file workers, the viewer
// and its pump): kept so that their owner can wait for them before it goes away.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tovrel {

class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { join_all(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts body on a new thread; threads that have finished are joined on the way.
    void start(std::function<void()> body) {
        std::lock_guard lock(mu_);
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([body = std::move(body), done] {
                                body();
                                done->store(true);
                            }),
                            done});
    }

    // Waits for every thread, also those started meanwhile by the threads themselves.
    void join_all() {
        for (;;) {
            std::list<Entry> batch;
            {
                std::lock_guard lock(mu_);
                if (threads_.empty()) return;
                batch.swap(threads_);
            }
            for (auto& e : batch)
                if (e.thread.joinable()) e.thread.join();
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mu_;
    std::list<Entry> threads_;
};

}  // namespace tovrel
