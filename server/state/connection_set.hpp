#pragma once
// Everything open that must close when the server stops, and word when the last one has.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tovrel {

class Connection {
public:
    virtual ~Connection() = default;
    virtual void shut_down() = 0;  // any thread
};

// Safe to use from several threads.
class ConnectionSet {
public:
    // False once stopping: the caller drops the connection.
    bool add(const std::shared_ptr<Connection>& c);
    void remove(const Connection* c);
    // Shuts every connection down; `on_empty` runs once none is left.
    void shut_down_all(std::function<void()> on_empty);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
    bool stopping_ = false;
    std::function<void()> on_empty_;
};

}  // namespace tovrel
