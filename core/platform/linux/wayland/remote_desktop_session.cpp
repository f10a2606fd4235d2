// Mutter's session: CreateSession on RemoteDesktop, a ScreenCast session tied to it by its
// SessionId, RecordMonitor, then Start; the stream's PipeWire node arrives as a signal, so
// the connection's signals are served on a thread of their own.
#include "core/platform/linux/wayland/remote_desktop_session.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/platform/linux/wayland/bus_thread.hpp"
#include "core/platform/linux/wayland/gdbus_call.hpp"

namespace tovrel::wayland {
namespace {

// Drives a remote-desktop session on GNOME's compositor directly, with input, one recorded monitor
// and, where offered, the clipboard. While the bus is being opened, the constructor creates the
// paired sessions and subscribes to their signals; then the bus thread starts, and the session is
// started and waits for the stream's node. Methods run on the caller's thread and turn into D-Bus
// calls; signal handlers record the node or a closing reason under one mutex and pass clipboard
// events to the caller's callbacks. Once a closing reason is recorded, later input and clipboard
// calls throw it. Teardown sends Stop before it ends the connection.
constexpr const char* rd_bus = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* rd_iface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* rd_session_iface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* sc_bus = "org.gnome.Mutter.ScreenCast";
constexpr const char* sc_iface = "org.gnome.Mutter.ScreenCast";
constexpr const char* sc_session_iface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* sc_stream_iface = "org.gnome.Mutter.ScreenCast.Stream";
// The timeout message in start() spells out these 5 s, so change the two together.
constexpr auto node_limit = std::chrono::seconds(5);
// Largest monitor side taken from the compositor.
constexpr int max_side = 16384;

// "&o" only borrows the path from `reply`; returning a std::string copies it before the reply can
// go.
std::string object_path(const Variant& reply) {
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
}

class MutterSession final : public DesktopSession {
public:
    // The destructor does not run when a constructor throws, so each failing stage calls stop()
    // before passing the error on.
    MutterSession(const std::string& bus_address, const std::string& connector) {
        // What is set up while opening (the connection, the signal subscriptions) is served
        // on the bus thread once it runs.
        try {
            bus_.open(bus_address, [&] {
                bus_.on_closed(G_CALLBACK(on_bus_closed), this);
                prepare(connector);
            });
        } catch (...) {
            stop();
            throw;
        }
        // start() waits for a node that on_stream_added() delivers on the bus thread, so the
        // thread has to be running by then.
        bus_.run();
        try {
            start();
        } catch (...) {
            stop();
            throw;
        }
    }

    ~MutterSession() override { stop(); }
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    // Needs no lock: the constructor finishes only once node_ is set, and on_stream_added() does
    // not replace a node that is not 0.
    std::uint32_t pipewire_node() const override { return node_; }
    // This session opens no PipeWire remote of its own, so there is no descriptor to lend.
    int pipewire_fd() const override { return -1; }
    Monitor monitor() const override { return monitor_; }
    std::string closed() const override {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // The coordinates are relative to the recorded stream, which is named by its object path.
    void pointer_motion(double x, double y) override {
        session_call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_path_.c_str(), x, y));
    }
    void pointer_button(std::int32_t button, bool down) override {
        session_call("NotifyPointerButton", g_variant_new("(ib)", button, down));
    }
    // Axis 0 is the vertical wheel.
    void pointer_axis_discrete(std::int32_t steps) override {
        session_call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, steps));
    }
    void keysym(std::uint32_t keysym, bool down) override {
        session_call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down));
    }

    bool clipboard_available() const override { return has_clipboard_; }
    // The callbacks are stored before the call, so a selection signal that follows at once already
    // finds them. They are run on the bus thread.
    void enable_clipboard(SelectionEvents events) override {
        {
            std::lock_guard lock(mu_);
            selection_ = std::move(events);
        }
        // The trailing comma makes this a tuple of one element, and the type prefix is needed
        // because GLib cannot infer the type of an empty dictionary.
        session_call("EnableClipboard", g_variant_new_parsed("(@a{sv} {},)"));
    }
    // The callbacks are dropped after the call has succeeded; when it throws they stay in place.
    void disable_clipboard() override {
        session_call("DisableClipboard", nullptr);
        std::lock_guard lock(mu_);
        selection_ = {};
    }
    // Announces the text without sending any. When another program pastes, SelectionTransfer
    // brings a serial, and the data goes through selection_write() and then selection_write_done()
    // with that same serial.
    void offer_text() override {
        session_call("SetSelection", g_variant_new_parsed("({'mime-types': <['text/plain;charset=utf-8', 'text/plain', "
                                                          "'UTF8_STRING', 'STRING', 'TEXT']>},)"));
    }
    // Returns a descriptor to write the text for `serial` into. The session keeps no record of it,
    // so closing it is up to the caller.
    int selection_write(std::uint32_t serial) override {
        throw_if_closed();
        return call_for_fd(bus_.bus(), rd_bus, rd_path_, rd_session_iface, "SelectionWrite",
                           g_variant_new("(u)", serial), "(h)");
    }
    void selection_write_done(std::uint32_t serial, bool ok) override {
        session_call("SelectionWriteDone", g_variant_new("(ub)", serial, ok));
    }
    // `mime` should be a type the current owner offers, such as the one reported by
    // on_owner_changed(). The descriptor returned is the caller's, as with selection_write().
    int selection_read(const std::string& mime) override {
        throw_if_closed();
        return call_for_fd(bus_.bus(), rd_bus, rd_path_, rd_session_iface, "SelectionRead",
                           g_variant_new("(s)", mime.c_str()), "(h)");
    }

private:
    // The order matters: the remote-desktop session comes first because the screen-cast session
    // needs its id, and the stream can only be made inside the screen-cast session. Nothing is
    // started yet.
    void prepare(const std::string& connector) {
        rd_path_ = object_path(
            call(bus_.bus(), rd_bus, "/org/gnome/Mutter/RemoteDesktop", rd_iface, "CreateSession", nullptr, "(o)"));
        // Signals are matched by path, not sender: the compositor's unique name is what a
        // well-known name would resolve to anyway, and only it serves these paths.
        subscribe(nullptr, rd_path_.c_str(), rd_session_iface, "Closed", nullptr, on_closed);
        // The signal's first argument is filtered to rd_bus, so other names changing hands do not
        // reach the handler.
        subscribe("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", rd_bus,
                  on_owner_gone);
        subscribe(nullptr, rd_path_.c_str(), rd_session_iface, "SelectionOwnerChanged", nullptr, on_owner_changed);
        subscribe(nullptr, rd_path_.c_str(), rd_session_iface, "SelectionTransfer", nullptr, on_transfer);
        const Variant id = get_property(bus_.bus(), rd_bus, rd_path_, rd_session_iface, "SessionId", "s");

        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        // This entry ties the two sessions together; the absolute pointer calls on one name a
        // stream of the other.
        g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", id.get());
        // Passing the builder for "a{sv}" finishes it and uses up its contents, so it needs no
        // separate cleanup.
        sc_path_ = object_path(call(bus_.bus(), sc_bus, "/org/gnome/Mutter/ScreenCast", sc_iface, "CreateSession",
                                    g_variant_new("(a{sv})", &props), "(o)"));

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(1));  // drawn into the picture
        stream_path_ = object_path(call(bus_.bus(), sc_bus, sc_path_, sc_session_iface, "RecordMonitor",
                                        g_variant_new("(sa{sv})", connector.c_str(), &options), "(o)"));
        // Subscribed before start() sends Start, which is what makes the stream appear; any later
        // and the signal with the node could be missed.
        subscribe(nullptr, stream_path_.c_str(), sc_stream_iface, "PipeWireStreamAdded", nullptr, on_stream_added);

        // Asked once here, so clipboard_available() is a plain read afterwards.
        has_clipboard_ = offers_clipboard();
    }

    void start() {
        call(bus_.bus(), rd_bus, rd_path_, rd_session_iface, "Start", nullptr, "()");
        // Set only after Start has succeeded: stop() sends Stop for a started session and
        // otherwise just ends the connection.
        started_ = true;
        {
            // The lock is confined to this block because keysym() below takes mu_ again through
            // throw_if_closed(), and a std::mutex locked twice by one thread can deadlock.
            std::unique_lock lock(mu_);
            // Ends on a node or on closing, so a session that is closed while starting fails at
            // once and not after the full limit.
            if (!node_cv_.wait_for(lock, node_limit, [this] { return node_ != 0 || !closed_.empty(); }))
                throw std::runtime_error("the compositor gave no screen stream within 5 s");
            // Checked even if a node has arrived: a session closed in the meantime is of no use.
            if (!closed_.empty()) throw std::runtime_error(closed_);
        }
        read_geometry();
        // The compositor makes its virtual keyboard and pointer on first use and loses that
        // first event: spend it on harmless ones.
        keysym(XKB_KEY_Shift_L, true);
        keysym(XKB_KEY_Shift_L, false);
        session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    }

    void read_geometry() {
        const Variant params = get_property(bus_.bus(), sc_bus, stream_path_, sc_stream_iface, "Parameters", "a{sv}");
        GVariantDict dict;
        g_variant_dict_init(&dict, params.get());
        gint x = 0, y = 0, w = 0, h = 0;
        // Without a position the zeros stay and the monitor counts as being at the origin; a
        // missing size is refused below.
        g_variant_dict_lookup(&dict, "position", "(ii)", &x, &y);
        // The result is kept in a variable so the dictionary can be cleared before the check that
        // may throw.
        const bool sized = g_variant_dict_lookup(&dict, "size", "(ii)", &w, &h);
        g_variant_dict_clear(&dict);
        // Sides must be from 1 to 16384 and the position within 16384 of the origin either way. A
        // monitor at -1920, 0 passes, one of width 0 does not.
        if (!sized || w <= 0 || h <= 0 || w > max_side || h > max_side || x < -max_side || x > max_side ||
            y < -max_side || y > max_side)
            throw std::runtime_error("the compositor gave no usable monitor size");
        monitor_ = {x, y, w, h};
    }

    // Looks for the method in the session's introspection text. A failed query means no clipboard
    // and does not stop the session from opening.
    bool offers_clipboard() {
        try {
            const Variant xml = call(bus_.bus(), rd_bus, rd_path_, "org.freedesktop.DBus.Introspectable", "Introspect",
                                     nullptr, "(s)");
            const gchar* text = nullptr;
            g_variant_get(xml.get(), "(&s)", &text);
            // The quotes are part of the search, so a longer method name that merely begins the
            // same way does not match.
            return std::string_view(text).find("\"EnableClipboard\"") != std::string_view::npos;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // `params` may be null for methods without arguments; g_variant_ref_sink() must not be given
    // null. Sinking before the closed check lets `owned` release the arguments when that check
    // throws.
    void session_call(const char* method, GVariant* params) {
        if (params) g_variant_ref_sink(params);
        Variant owned(params);
        throw_if_closed();
        call(bus_.bus(), rd_bus, rd_path_, rd_session_iface, method, params, "()");
    }

    void throw_if_closed() const {
        std::lock_guard lock(mu_);
        if (!closed_.empty()) throw std::runtime_error(closed_);
    }

    void set_closed(const char* why) {
        {
            std::lock_guard lock(mu_);
            // The first reason is kept: when the compositor closes the session and its bus name
            // then vanishes, callers still get the former.
            if (closed_.empty()) closed_ = why;
        }
        // Wakes start(), which may still be waiting for a node.
        node_cv_.notify_all();
    }

    // Puts the arguments into the order BusThread expects, which has the path after the member,
    // and passes this session as the handler's data.
    void subscribe(const char* sender, const char* path, const char* iface, const char* member, const char* arg0,
                   GDBusSignalCallback callback) {
        bus_.subscribe(sender, iface, member, path, arg0, callback, this);
    }

    // Has the signature of GDBusConnection's "closed" signal, not of a D-Bus signal handler, hence
    // the G_CALLBACK cast where it is connected.
    static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
        static_cast<MutterSession*>(self)->set_closed("the D-Bus connection to the compositor was closed");
    }
    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer self) {
        static_cast<MutterSession*>(self)->set_closed("the compositor closed the remote-desktop session");
    }
    static void on_owner_gone(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer self) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
        const gchar* new_owner = nullptr;
        g_variant_get_child(params, 2, "&s", &new_owner);
        // An empty new owner means that nobody holds the name now; a handover to another owner is
        // not treated as the end.
        if (new_owner && !*new_owner) static_cast<MutterSession*>(self)->set_closed("the compositor has gone");
    }
    static void on_stream_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* params, gpointer data) {
        auto* self = static_cast<MutterSession*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
        guint32 node = 0;
        g_variant_get(params, "(u)", &node);
        {
            std::lock_guard lock(self->mu_);
            // Zero means no node yet. A later signal does not replace the first node, which
            // pipewire_node() reads without the lock.
            if (self->node_ == 0) self->node_ = node;
        }
        self->node_cv_.notify_all();
    }
    // Picks the text type to ask for when another program takes the clipboard, and reports it to
    // the caller, who can pass it to selection_read().
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer data) {
        auto* self = static_cast<MutterSession*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) return;
        GVariant* options = g_variant_get_child_value(params, 0);
        // Stays false when the key is missing, so such a change counts as someone else's.
        gboolean ours = FALSE;
        g_variant_lookup(options, "session-is-owner", "b", &ours);
        // The best text type offered; none: nothing to read.
        std::string mime;
        // Mutter sends the list inside a tuple; a bare list is taken too.
        GVariant* types = g_variant_lookup_value(options, "mime-types", G_VARIANT_TYPE("(as)"));
        if (types) {
            // The inner list holds its own reference, so the tuple around it can be released right
            // away.
            GVariant* inner = g_variant_get_child_value(types, 0);
            g_variant_unref(types);
            types = inner;
        } else {
            types = g_variant_lookup_value(options, "mime-types", G_VARIANT_TYPE("as"));
        }
        if (types) {
            int best = 0;
            // Looks at no more than 256 types, which bounds the work done on the bus thread for
            // one signal.
            const gsize n = std::min<gsize>(g_variant_n_children(types), 256);
            for (gsize i = 0; i < n; ++i) {
                const gchar* type = nullptr;
                g_variant_get_child(types, i, "&s", &type);
                const std::string_view t(type);
                const int rank = t == "text/plain;charset=utf-8" ? 3
                                 : t == "UTF8_STRING"            ? 2
                                 : t == "text/plain"             ? 1
                                                                 : 0;
                // Strictly greater, so the first of equal ranks stays. For text/plain followed by
                // UTF8_STRING the rank goes from 1 to 2 and UTF8_STRING is chosen. The assignment
                // copies the text, as `t` points into `types`, released below.
                if (rank > best) best = rank, mime = t;
            }
            g_variant_unref(types);
        }
        g_variant_unref(options);
        // Our own offer is not reported back, so text just offered with offer_text() is not read
        // in again.
        if (ours || mime.empty()) return;
        std::function<void(const std::string&)> report;
        {
            std::lock_guard lock(self->mu_);
            // Copied under the lock but called after it is released: a callback that calls back
            // into the session would otherwise lock mu_ a second time.
            report = self->selection_.owner_changed;
        }
        if (report) report(mime);
    }
    // Another program wants the text we offered. The callback gets the serial alone, so it is not
    // told which of the offered types was asked for.
    static void on_transfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer data) {
        auto* self = static_cast<MutterSession*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) return;
        const gchar* mime = nullptr;
        guint32 serial = 0;
        g_variant_get(params, "(&su)", &mime, &serial);
        std::function<void(std::uint32_t)> transfer;
        {
            std::lock_guard lock(self->mu_);
            transfer = self->selection_.transfer;
        }
        if (transfer) transfer(serial);
    }

    void stop() {
        // Stop needs the connection, so it goes out before bus_.stop(). It is skipped for a
        // session that never started or is already known to be closed.
        if (started_ && closed().empty()) {
            try {
                call(bus_.bus(), rd_bus, rd_path_, rd_session_iface, "Stop", nullptr, "()",
                     std::chrono::milliseconds(2000));
            } catch (const std::runtime_error&) {
                // It ends with the connection anyway.
            }
        }
        bus_.stop();
    }

    // Declared first and so destroyed last, after the members its handlers use; stop() therefore
    // ends it while those still exist.
    BusThread bus_;
    std::string rd_path_, sc_path_, stream_path_;
    bool started_ = false;
    bool has_clipboard_ = false;
    Monitor monitor_;

    // Guards the members below it that the bus thread shares with callers: the node, the closing
    // reason and the clipboard callbacks.
    mutable std::mutex mu_;
    std::condition_variable node_cv_;
    std::uint32_t node_ = 0;
    std::string closed_;
    SelectionEvents selection_;
};

}  // namespace

// Returns once the stream's node and the monitor's geometry are known, so both can be read from
// the result directly.
std::shared_ptr<DesktopSession> open_mutter_session(const std::string& bus_address, const std::string& connector) {
    return std::make_shared<MutterSession>(bus_address, connector);
}

bool mutter_remote_desktop_available(const std::string& bus_address) {
    try {
        const auto bus = connect_session_bus(bus_address);
        // NameHasOwner merely asks the bus and does not start the service, unlike a call to the
        // name itself, which could.
        const Variant owner = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", rd_bus), "(b)");
        gboolean has = FALSE;
        g_variant_get(owner.get(), "(b)", &has);
        return has;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace tovrel::wayland
