#pragma once
// Runs tasks on worker threads: tasks under one key run one at a time in submission order,
// tasks under different keys run side by side. A lane's thread ends when its queue is empty.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovrel {

class CallLanes : public std::enable_shared_from_this<CallLanes> {
public:
    // Must be owned by a shared_ptr: the lane threads keep it alive.
    static std::shared_ptr<CallLanes> create();

    void submit(const std::string& key, std::function<void()> task);

private:
    CallLanes() = default;
    void drain(const std::string& key);

    std::mutex mutex_;
    std::map<std::string, std::deque<std::function<void()>>> lanes_;  // present while a thread drains it
};

}  // namespace tovrel
