// Each portal call answers through a Request object whose path is known beforehand (from
// our unique name and a token), so the Response signal is subscribed to before the call.
// All Response and Session.Closed signals are subscribed to once, before the connection's
// thread runs, and told apart by path.
#include "core/platform/linux/wayland/portal_session.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "core/platform/linux/wayland/bus_thread.hpp"
#include "core/platform/linux/wayland/gdbus_call.hpp"

namespace tovrel::wayland {
namespace {

// Opens a remote-desktop session through the desktop portal and sends pointer and keyboard input
// into it. The constructor does the whole handshake: it opens the bus, starts its thread, then
// walks CreateSession, SelectDevices, SelectSources and Start in that order, so a session that
// exists has been approved. The calling thread sends a request and sleeps on a condition variable;
// the signal handlers file the answer or the reason for closing under the mutex and wake it. Once
// a closing reason is recorded, later input calls throw it. Teardown closes the session first,
// then the bus, then the PipeWire descriptor.
constexpr const char* portal_bus = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* rd_iface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* sc_iface = "org.freedesktop.portal.ScreenCast";
// Limit for the requests before Start. Start waits for a person, so it gets the caller's
// approval_limit instead.
constexpr auto step_limit = std::chrono::seconds(10);
// Bound on the stream's width, height and absolute position as read_start() accepts them: a width
// of 16384 passes, 16385 is refused.
constexpr int max_side = 16384;

class PortalSession final : public DesktopSession {
public:
    // The destructor does not run when a constructor throws, so both catch blocks call stop()
    // themselves before passing the error on.
    PortalSession(const std::string& bus_address, std::chrono::milliseconds approval_limit) {
        try {
            bus_.open(bus_address, [this] {
                // The null path matches any object: the request paths are not known yet, since
                // sender_ is derived in start(). on_response() picks out the awaited ones by path.
                bus_.subscribe(portal_bus, "org.freedesktop.portal.Request", "Response", nullptr, nullptr, on_response,
                               this);
                bus_.subscribe(portal_bus, "org.freedesktop.portal.Session", "Closed", nullptr, nullptr, on_closed,
                               this);
                // The last filter is the signal's first argument, so owner changes of other bus
                // names do not reach the handler.
                bus_.subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                               "/org/freedesktop/DBus", portal_bus, on_owner_gone, this);
            });
        } catch (...) {
            stop();
            throw;
        }
        // Must come before start(): request() sleeps until on_response() has run, and that handler
        // is served by the bus thread.
        bus_.run();
        try {
            start(approval_limit);
        } catch (...) {
            stop();
            throw;
        }
    }

    ~PortalSession() override { stop(); }
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    std::uint32_t pipewire_node() const override { return node_; }
    // Lends the descriptor: the session keeps it and closes it in stop(), so it must not be used
    // after the session is gone.
    int pipewire_fd() const override { return pipewire_fd_; }
    Monitor monitor() const override { return monitor_; }
    // Empty while the session is open. Returns a copy, because the bus thread may write closed_ at
    // any moment.
    std::string closed() const override {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // The coordinates are relative to the stream named by node_, not to the whole desktop. The
    // null stands for an empty options dictionary, here and in the calls below.
    void pointer_motion(double x, double y) override {
        require_pointer();
        input_call("NotifyPointerMotionAbsolute", g_variant_new("(oa{sv}udd)", session_.c_str(), nullptr, node_, x, y));
    }
    void pointer_button(std::int32_t button, bool down) override {
        require_pointer();
        input_call("NotifyPointerButton",
                   g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, button, down ? 1u : 0u));
    }
    // Axis 0 is the vertical wheel.
    void pointer_axis_discrete(std::int32_t steps) override {
        require_pointer();
        input_call("NotifyPointerAxisDiscrete", g_variant_new("(oa{sv}ui)", session_.c_str(), nullptr, 0u, steps));
    }
    // The portal takes the keysym as a signed integer; the cast keeps the value, so Shift_L
    // (0xffe1) goes out as 65505.
    void keysym(std::uint32_t keysym, bool down) override {
        if (!(devices_ & 1u)) throw std::runtime_error("the desktop did not allow keyboard control");
        input_call("NotifyKeyboardKeysym",
                   g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<gint32>(keysym), down ? 1u : 0u));
    }

    // This portal version has no clipboard.
    bool clipboard_available() const override { return false; }
    void enable_clipboard(SelectionEvents) override { throw no_clipboard(); }
    void disable_clipboard() override {}
    void offer_text() override { throw no_clipboard(); }
    int selection_write(std::uint32_t) override { throw no_clipboard(); }
    void selection_write_done(std::uint32_t, bool) override { throw no_clipboard(); }
    int selection_read(const std::string&) override { throw no_clipboard(); }

private:
    static std::runtime_error no_clipboard() { return std::runtime_error("the desktop portal offers no clipboard"); }

    // Bit 2 of the granted devices is the pointer, bit 1 the keyboard. The user may grant fewer
    // than were asked for, so this is checked per call and not assumed from a successful start.
    void require_pointer() const {
        if (!(devices_ & 2u)) throw std::runtime_error("the desktop did not allow pointer control");
    }

    // Takes over a floating `params`. Sinking it into `owned` first means it is released even when
    // the closed check throws before the call is made.
    void input_call(const char* method, GVariant* params) {
        g_variant_ref_sink(params);
        Variant owned(params);
        if (const std::string why = closed(); !why.empty()) throw std::runtime_error(why);
        call(bus_.bus(), portal_bus, portal_path, rd_iface, method, params, "()");
    }

    // One request: its Response's results, or an exception saying why there are none.
    Variant request(const char* iface, const char* method, const std::string& what,
                    const std::function<GVariant*(const char* token)>& params, std::chrono::milliseconds limit) {
        // A fresh number for each request keeps the paths distinct, so a late Response to an
        // abandoned request cannot be taken for the answer to the next one.
        const std::string token = "tovrel" + std::to_string(++tokens_);
        // For the unique name :1.42 the first request gets
        // /org/freedesktop/portal/desktop/request/1_42/tovrel1. It must equal the path the portal
        // builds from the same name and handle_token, or the Response is not recognised.
        const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + sender_ + "/" + token;
        {
            std::lock_guard lock(mu_);
            // The empty entry marks the path as awaited. It has to be there before the call,
            // because on_response() drops answers to paths it does not find, and the Response can
            // arrive before the call returns.
            answers_[path] = std::nullopt;
        }
        try {
            call(bus_.bus(), portal_bus, portal_path, iface, method, params(token.c_str()), "(o)");
        } catch (...) {
            std::lock_guard lock(mu_);
            // No one will wait for this path any more; without the entry a Response that still
            // comes is ignored.
            answers_.erase(path);
            throw;
        }
        std::unique_lock lock(mu_);
        // Wakes on an answer or on closing, whichever is first. The wait releases mu_, which the
        // handlers need to record either one.
        bool answered = answered_.wait_for(lock, limit, [&] { return answers_[path].has_value() || !closed_.empty(); });
        // A refusal closes the session just before it answers: the answer says more.
        if (!answers_[path])
            answered = answered_.wait_for(lock, std::chrono::seconds(1), [&] { return answers_[path].has_value(); });
        auto answer = std::move(answers_[path]);
        answers_.erase(path);
        // Checked before the timeout message, so a closed session is reported by its own reason
        // and not as a missing answer.
        if (!answer && !closed_.empty()) throw std::runtime_error(closed_);
        if (!answered || !answer)
            throw std::runtime_error("no answer from the desktop to " + what + " within " +
                                     std::to_string(limit.count() / 1000) + " s");
        // Response codes: 0 is success, 1 a refusal by the user, any other value an end for some
        // other reason. Only 0 carries results worth returning.
        if (answer->first == 1) throw std::runtime_error("the desktop's user refused " + what);
        if (answer->first != 0) throw std::runtime_error("the desktop ended " + what);
        return std::move(answer->second);
    }

    // Builds the options dictionary with the token that fixes the request path; `more` adds
    // entries of the particular method. The result is floating and is taken over by the "@a{sv}"
    // it is passed to.
    static GVariant* options(const char* token, const std::function<void(GVariantBuilder*)>& more = {}) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
        if (more) more(&b);
        return g_variant_builder_end(&b);
    }

    void start(std::chrono::milliseconds approval_limit) {
        // The sender part of request paths: our unique name without ':' and with '_' for '.'.
        const gchar* unique = g_dbus_connection_get_unique_name(bus_.bus());
        if (!unique || *unique != ':') throw std::runtime_error("the session bus gave no name");
        // Skips the colon; with the dots replaced below, :1.42 becomes 1_42. Object paths allow
        // neither character.
        sender_ = unique + 1;
        for (char& c : sender_)
            if (c == '.') c = '_';

        const Variant created = request(
            rd_iface, "CreateSession", "the remote-desktop session",
            [](const char* token) {
                return g_variant_new("(@a{sv})", options(token, [](GVariantBuilder* b) {
                                         g_variant_builder_add(b, "{sv}", "session_handle_token",
                                                               g_variant_new_string("tovrel"));
                                     }));
            },
            step_limit);
        const gchar* handle = nullptr;
        // "&s" borrows the text from `created`, which must outlive its use. The path check matters
        // because the handle is later passed as an "o" argument, which GLib accepts only when well
        // formed.
        if (!g_variant_lookup(created.get(), "session_handle", "&s", &handle) || !g_variant_is_object_path(handle))
            throw std::runtime_error("the desktop portal gave no session");
        {
            // on_closed() compares against session_ on the bus thread, so the write needs the
            // lock.
            std::lock_guard lock(mu_);
            session_ = handle;
        }
        // From here on stop() has a session to close; before this it must not send Close, as there
        // is no path to send it to.
        session_open_ = true;

        request(
            rd_iface, "SelectDevices", "the remote-desktop devices",
            [this](const char* token) {
                return g_variant_new("(o@a{sv})", session_.c_str(), options(token, [](GVariantBuilder* b) {
                                         // 3 is keyboard (1) plus pointer (2), the same bits that
                                         // come back in devices_.
                                         g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(3));
                                     }));
            },
            step_limit);
        request(
            sc_iface, "SelectSources", "the screen to share",
            [this](const char* token) {
                return g_variant_new("(o@a{sv})", session_.c_str(), options(token, [](GVariantBuilder* b) {
                                         // Source type 1 is a whole monitor. With "multiple" off
                                         // the user picks one, which is why read_start() looks at
                                         // the first stream alone.
                                         g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(1));
                                         g_variant_builder_add(b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                                         // Cursor mode 2 has the pointer drawn into the picture.
                                         g_variant_builder_add(b, "{sv}", "cursor_mode", g_variant_new_uint32(2));
                                     }));
            },
            step_limit);
        const Variant started = request(
            rd_iface, "Start", "the remote-desktop session",
            [this](const char* token) { return g_variant_new("(os@a{sv})", session_.c_str(), "", options(token)); },
            approval_limit);
        read_start(started);

        pipewire_fd_ = call_for_fd(bus_.bus(), portal_bus, portal_path, sc_iface, "OpenPipeWireRemote",
                                   g_variant_new("(oa{sv})", session_.c_str(), nullptr), "(h)");
        // The virtual devices lose their first event, as on mutter behind the portal.
        if (devices_ & 1u) {
            keysym(XKB_KEY_Shift_L, true);
            keysym(XKB_KEY_Shift_L, false);
        }
        if (devices_ & 2u)
            input_call("NotifyPointerMotion", g_variant_new("(oa{sv}dd)", session_.c_str(), nullptr, 0.0, 0.0));
    }

    void read_start(const Variant& results) {
        guint32 devices = 0;
        // When "devices" is missing the value stays 0, and both keyboard and pointer calls are
        // then refused.
        g_variant_lookup(results.get(), "devices", "u", &devices);
        devices_ = devices;
        GVariant* streams = g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        // The lookup gives null for a missing key and for a wrong type. An empty list is a real
        // reference and has to be released before throwing.
        if (!streams || g_variant_n_children(streams) < 1) {
            if (streams) g_variant_unref(streams);
            throw std::runtime_error("the desktop shared no screen");
        }
        Variant owned(streams);
        guint32 node = 0;
        GVariant* props = nullptr;
        g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
        Variant props_owned(props);
        gint x = 0, y = 0, w = 0, h = 0;
        g_variant_lookup(props, "position", "(ii)", &x, &y);
        // A missing position leaves 0, 0 and is accepted; a missing size is not. node_ and
        // monitor_ are set only after all checks pass.
        if (!g_variant_lookup(props, "size", "(ii)", &w, &h) || w <= 0 || h <= 0 || w > max_side || h > max_side ||
            x < -max_side || x > max_side || y < -max_side || y > max_side || node == 0)
            throw std::runtime_error("the desktop gave no usable screen stream");
        node_ = node;
        monitor_ = {x, y, w, h};
    }

    void set_closed(const char* why) {
        {
            std::lock_guard lock(mu_);
            // The first reason is kept. If the session is closed and the portal then goes away,
            // callers still see the closing.
            if (closed_.empty()) closed_ = why;
        }
        answered_.notify_all();
    }

    // Runs on the bus thread for Responses on any path and hands the result to the request()
    // waiting for that path.
    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* params, gpointer data) {
        auto* self = static_cast<PortalSession*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 response = 2;
        GVariant* results = nullptr;
        // "@a{sv}" yields a reference of our own: it is released on the early return below, or
        // else moves into the stored Variant.
        g_variant_get(params, "(u@a{sv})", &response, &results);
        {
            std::lock_guard lock(self->mu_);
            const auto waiting = self->answers_.find(path);
            // Drops answers nobody waits for, and a second answer to the same request, so the
            // first one stands.
            if (waiting == self->answers_.end() || waiting->second) {
                g_variant_unref(results);
                return;
            }
            waiting->second.emplace(response, Variant(results));
        }
        self->answered_.notify_all();
    }
    static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        auto* self = static_cast<PortalSession*>(data);
        {
            std::lock_guard lock(self->mu_);
            // Close signals of other sessions arrive here too, as the subscription names no path.
            if (self->session_ != path) return;
        }
        self->set_closed("the desktop closed the remote-desktop session");
    }
    static void on_owner_gone(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer self) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
        const gchar* new_owner = nullptr;
        g_variant_get_child(params, 2, "&s", &new_owner);
        // The third argument is the new owner; it is empty when the name has lost its owner. A
        // change to another owner does not count as gone.
        if (new_owner && !*new_owner) static_cast<PortalSession*>(self)->set_closed("the desktop portal has gone");
    }

    void stop() {
        // Close needs the connection, so it comes before bus_.stop(). A session already known to
        // be closed is not closed again.
        if (session_open_ && closed().empty()) {
            try {
                call(bus_.bus(), portal_bus, session_, "org.freedesktop.portal.Session", "Close", nullptr, "()",
                     std::chrono::milliseconds(2000));
            } catch (const std::runtime_error&) {
                // It ends with the connection anyway.
            }
        }
        bus_.stop();
        if (pipewire_fd_ >= 0) {
            close(pipewire_fd_);
            pipewire_fd_ = -1;
        }
    }

    // Declared first and so destroyed last, after the members its handlers use. That is why stop()
    // ends it explicitly while those still exist.
    BusThread bus_;
    std::string sender_;
    std::string session_;  // written under mu_; read without it only by the calling threads
    bool session_open_ = false;
    unsigned tokens_ = 0;
    std::uint32_t devices_ = 0;
    std::uint32_t node_ = 0;
    int pipewire_fd_ = -1;
    Monitor monitor_;

    mutable std::mutex mu_;
    std::condition_variable answered_;
    // By request path: no entry means nobody waits, an empty optional means waiting, a value is
    // the response code with its results. Guarded by mu_, as is closed_.
    std::map<std::string, std::optional<std::pair<std::uint32_t, Variant>>> answers_;
    std::string closed_;
};

}  // namespace

// Blocks until the user has answered or a limit passes, since the constructor does the whole
// handshake.
std::shared_ptr<DesktopSession> open_portal_session(const std::string& bus_address,
                                                    std::chrono::milliseconds approval_limit) {
    return std::make_shared<PortalSession>(bus_address, approval_limit);
}

bool portal_remote_desktop_available(const std::string& bus_address) {
    try {
        const auto bus = connect_session_bus(bus_address);
        // The portal starts on demand: reading its version starts it and says whether it
        // has the interface.
        const Variant version = get_property(bus.get(), portal_bus, portal_path, rd_iface, "version", "u");
        // A failed connection or property read arrives as a runtime_error and counts as not
        // available.
        return g_variant_get_uint32(version.get()) >= 1;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace tovrel::wayland
