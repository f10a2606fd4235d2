#include "core/platform/linux/wayland/bus_thread.hpp"

namespace tovrel::wayland {

BusThread::BusThread() : context_(g_main_context_new()) {}

void BusThread::open(const std::string& address, const std::function<void()>& setup) {
    g_main_context_push_thread_default(context_);
    try {
        bus_ = connect_session_bus(address);
        if (setup) setup();
    } catch (...) {
        g_main_context_pop_thread_default(context_);
        throw;
    }
    g_main_context_pop_thread_default(context_);
}

void BusThread::run() {
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

void BusThread::subscribe(const char* sender, const char* iface, const char* member, const char* path, const char* arg0,
                          GDBusSignalCallback callback, gpointer data) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_.get(), sender, iface, member, path, arg0,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr));
}

void BusThread::on_closed(GCallback callback, gpointer data) {
    closed_sub_ = g_signal_connect(bus_.get(), "closed", callback, data);
}

void BusThread::stop() {
    if (bus_)
        for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    subscriptions_.clear();
    if (loop_) {
        g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    if (bus_) {
        if (closed_sub_) g_signal_handler_disconnect(bus_.get(), closed_sub_);
        closed_sub_ = 0;
        g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
        bus_.reset();
    }
    if (context_) {
        // Drain what the closing queued for this context before it goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
        context_ = nullptr;
    }
}

}  // namespace tovrel::wayland
