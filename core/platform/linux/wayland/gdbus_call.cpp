/*
 * Blocking GDBus calls whose failures come out as std::runtime_error. A caller gets a connection
 * from connect_session_bus, then hands it to call, call_for_fd or get_property, which wait for the
 * reply on the calling thread. Errors that GLib reports go through throw_gerror, which frees them;
 * replies and descriptor lists sit in owning pointers, so a throw part-way releases them.
 */
#include "core/platform/linux/wayland/gdbus_call.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <stdexcept>

namespace tovrel::wayland {

// Consumes `error`, so a caller must not touch it afterwards; null gives "unknown error". Text
// over 300 bytes is cut: 450 bytes become the first 300 plus "...".
void throw_gerror(const std::string& what, GError* error) {
    std::string text = "unknown error";
    if (error) {
        g_dbus_error_strip_remote_error(error);
        text = error->message ? error->message : "";
        g_error_free(error);
    }
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    throw std::runtime_error(what + ": " + text);
}

GObjectPtr<GDBusConnection> connect_session_bus(const std::string& address) {
    GError* error = nullptr;
    std::string where = address;
    if (where.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!found) throw_gerror("no D-Bus session bus", error);
        where = found;
        g_free(found);
    }
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call that a bus daemon wants before any
    // other.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(where.c_str(),
                                                                  static_cast<GDBusConnectionFlags>(
                                                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                                  nullptr, nullptr, &error);
    if (!bus) throw_gerror("cannot reach the D-Bus session bus", error);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return GObjectPtr<GDBusConnection>(bus);
}

Variant call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface, const char* method,
             GVariant* params, const char* reply_type, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr,
                                                  &error);
    if (!reply) throw_gerror(std::string(method), error);
    return Variant(reply);
}

int call_for_fd(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface, const char* method,
                GVariant* params, const char* reply_type, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(bus, dest, path.c_str(), iface, method, params,
                                                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                                    static_cast<gint>(limit.count()), nullptr, &fds,
                                                                    nullptr, &error);
    if (!reply) throw_gerror(std::string(method), error);
    // Owned before the checks below, so that a throw still frees the reply and the list with the
    // descriptors in it.
    Variant owned(reply);
    GObjectPtr<GUnixFDList> list(fds);
    gint32 index = -1;
    // An `h` value is an index into the list that came with the message, not a descriptor itself;
    // the peer chose it, so it is held against the list's length before use.
    g_variant_get_child(reply, 0, "h", &index);
    if (!list || index < 0 || index >= g_unix_fd_list_get_length(list.get()))
        throw std::runtime_error(std::string(method) + ": no file descriptor in the reply");
    // This returns a duplicate, which stays open when `list` closes its own copies on return.
    const int fd = g_unix_fd_list_get(list.get(), index, &error);
    if (fd < 0) throw_gerror(std::string(method), error);
    return fd;
}

Variant get_property(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
                     const char* name, const char* type) {
    Variant reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                         "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    // The "(v)" given to call() covers only the outer shape, so the type inside the variant is
    // checked here: a uint32 passes for "u" and throws for "s".
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(type)))
        throw std::runtime_error(std::string("property ") + name + " is not of type " + type);
    return owned;
}

}  // namespace tovrel::wayland
