/*
 * Gives each key with work a detached thread; the key's presence in the map, even with an empty
 * queue, means that thread is running.
 */
#include "desktop/window/call_lanes.hpp"

#include <thread>

namespace tovrel {

std::shared_ptr<CallLanes> CallLanes::create() { return std::shared_ptr<CallLanes>(new CallLanes()); }

void CallLanes::submit(const std::string& key, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = lanes_.try_emplace(key);
    it->second.push_back(std::move(task));
    if (fresh) std::thread([self = shared_from_this(), key] { self->drain(key); }).detach();
}

void CallLanes::drain(const std::string& key) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            auto it = lanes_.find(key);
            // Emptiness check and erase share one lock, so a concurrent submit either reaches this
            // thread or starts a new one.
            if (it->second.empty()) {
                lanes_.erase(it);
                return;
            }
            task = std::move(it->second.front());
            it->second.pop_front();
        }
        task();  // tasks catch their own errors
    }
}

}  // namespace tovrel
