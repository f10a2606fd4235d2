#include "server/state/connection_set.hpp"

#include <utility>
#include <vector>

namespace tovrel {

bool ConnectionSet::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    live_.emplace(c.get(), c);
    return true;
}

void ConnectionSet::remove(const Connection* c) {
    std::function<void()> done;
    {
        std::lock_guard lock(mutex_);
        live_.erase(c);
        if (stopping_ && live_.empty()) done = std::exchange(on_empty_, nullptr);
    }
    if (done) done();
}

void ConnectionSet::shut_down_all(std::function<void()> on_empty) {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [p, weak] : live_)
            if (auto c = weak.lock()) all.push_back(std::move(c));
        if (live_.empty()) {
            on_empty();
            return;
        }
        on_empty_ = std::move(on_empty);
    }
    for (auto& c : all) c->shut_down();
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

}  // namespace tovrel
