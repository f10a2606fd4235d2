#pragma once
// Small helpers over GDBus: calls that throw std::runtime_error with the peer's reason, and
// owned references.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

namespace tovrel::wayland {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Throws the error's message (bounded, the D-Bus error name stripped) after `what`.
[[noreturn]] void throw_gerror(const std::string& what, GError* error);

// The connection to the session bus at `address` (empty: the user's), of its own.
GObjectPtr<GDBusConnection> connect_session_bus(const std::string& address);

// One method call; the reply is checked against `reply_type` (nullptr: any). `params` is
// consumed when floating.
Variant call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface, const char* method,
             GVariant* params, const char* reply_type,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A call whose reply carries one file descriptor (the `h` at index 0 of the reply); the
// caller owns the descriptor.
int call_for_fd(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface, const char* method,
                GVariant* params, const char* reply_type,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A property's value, of type `type`.
Variant get_property(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
                     const char* name, const char* type);

}  // namespace tovrel::wayland
