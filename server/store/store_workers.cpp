/*
 * Runs queued jobs on a fixed set of threads, taking them in the order they were queued. One mutex
 * guards the queue, the stop flag and the running count. Jobs run outside it, so a slow one blocks
 * neither posting nor the other threads.
 */
#include "server/store/store_workers.hpp"

namespace tovrel {

StoreWorkers::StoreWorkers(unsigned threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

StoreWorkers::~StoreWorkers() { stop(); }

void StoreWorkers::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Taken under the lock that sets the flag, so no worker can start a job that was still
        // waiting.
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // The joinable check lets the destructor call this again after an explicit stop.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Destroyed here, outside the lock: a job may own the last reference to what queued it.
    dropped.clear();
}

bool StoreWorkers::try_post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stop_ || queue_.size() >= queue_limit_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void StoreWorkers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t StoreWorkers::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t StoreWorkers::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void StoreWorkers::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Tested before the queue, so stopping wins over waiting jobs.
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        job();  // jobs catch their own errors: they hand them to their caller
        // Frees what the job captured before the lock is retaken: a destructor that called back
        // into this class would otherwise deadlock.
        job = nullptr;
        std::lock_guard lock(mutex_);
        --running_;
    }
}

}  // namespace tovrel
