#pragma once
// A private D-Bus connection whose signals are served on a GMainContext of its own, by a
// thread of its own; one per desktop session, so the session's signals never wait on
// anyone else's loop.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/linux/wayland/gdbus_call.hpp"

namespace tovrel::wayland {

class BusThread {
public:
    BusThread();
    ~BusThread() { stop(); }
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Connects to the bus at `address` (empty: the user's) and runs `setup`, both with the
    // context as this thread's default, so what they set up is served on it. Throws what
    // either throws; stop() then cleans up.
    void open(const std::string& address, const std::function<void()>& setup = {});
    // Starts the thread serving the context.
    void run();
    // Stops serving: unsubscribes, ends the thread, closes the connection and drains what
    // the closing queued. Safe to call again.
    void stop();

    GDBusConnection* bus() const { return bus_.get(); }
    void subscribe(const char* sender, const char* iface, const char* member, const char* path, const char* arg0,
                   GDBusSignalCallback callback, gpointer data);
    // `callback` is told when the connection closes (GDBusConnection's "closed").
    void on_closed(GCallback callback, gpointer data);

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GObjectPtr<GDBusConnection> bus_;
    gulong closed_sub_ = 0;
    std::vector<guint> subscriptions_;
};

}  // namespace tovrel::wayland
