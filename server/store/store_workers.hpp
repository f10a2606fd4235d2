#pragma once
// Calls to a store that may be slow (PostgreSQL, Redis) run here instead of on a network
// thread, so one call waiting on a hung database holds no relay connection but its own
// caller. A few threads and a bounded queue: a call that finds the queue full is refused
// at once, and the client hears "try again later".
#include "server/base/unavailable.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrel {

// Every worker is busy and the queue is full.
struct WorkersBusy : Unavailable {
    WorkersBusy() : Unavailable("too many calls waiting for the device database or the cluster") {}
};

class StoreWorkers {
public:
    StoreWorkers(unsigned threads, std::size_t queue_limit);
    ~StoreWorkers();  // stop()s
    StoreWorkers(const StoreWorkers&) = delete;
    StoreWorkers& operator=(const StoreWorkers&) = delete;

    // Queues `job`; false when the queue is full or the workers are stopping.
    bool try_post(std::function<void()> job);
    // Queues `job` even past the queue's limit: for the little work that must not be lost
    // (a connection's leaving), never for what a client can ask for at will.
    void post(std::function<void()> job);

    std::size_t waiting() const;
    std::size_t running() const;  // calls a worker has taken and not finished
    // Drops what waits and finishes the calls in progress; later jobs are dropped unrun.
    // Not from a job.
    void stop();

private:
    void run();

    const std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tovrel
