// The window facility on Linux: GTK 3 windows holding WebKitGTK web views.
// Every GTK and WebKit call happens on the GUI thread; other threads post work to it.
#include "desktop/window/window.hpp"

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <exception>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/window/call_lanes.hpp"

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;

// Defines window.tovrel: any property is a function that posts {op, args, token} and returns
// the Promise of the reply, rejected with an Error carrying the program's message. Arguments
// and results travel as JSON text, which keeps the members of objects in their order. The
// token (this window's, kept in the closure) marks calls as the bridge's own: a message
// posted to the handler by anything else is refused.
std::string bridge_script(const std::string& token) {
    return R"JS(
(() => {
  const {stringify, parse} = JSON;
  const handler = window.webkit.messageHandlers.tovrel;
  const token = ")JS" +
           token + R"JS(";
  const call = async (op, args) => {
    const message = {op, args: stringify(args), token};
    let reply;
    try {
      reply = await handler.postMessage(message);
    } catch (e) {
      throw e instanceof Error ? e : new Error(String(e));
    }
    return typeof reply === 'string' ? parse(reply) : null;
  };
  const api = new Proxy({}, {
    get(_, name) {
      // Not a thenable, so that awaiting window.tovrel itself is harmless.
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => call(name, args);
    },
  });
  Object.defineProperty(window, 'tovrel', {value: api, configurable: false, writable: false});
})();
)JS";
}

// 128 bits from the system's random source, as hex.
std::string random_token() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        token += part;
    }
    return token;
}

// The address without its fragment: a jump within the page is still the page.
std::string without_fragment(const char* uri) {
    std::string text = uri ? uri : "";
    return text.substr(0, text.find('#'));
}

// A primary press on anything but an interactive element asks the native side to move the window.
constexpr const char* drag_script = R"JS(
(() => {
  const interactive = 'button, input, textarea, select, a, label, [contenteditable], [data-no-drag]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest(interactive)) return;
    window.webkit.messageHandlers.tovrelDrag.postMessage(null);
  }, true);
})();
)JS";

bool on_gui_thread();

// Runs fn on the GUI thread: at once when called there, otherwise queued to the GUI loop.
// Not g_main_context_invoke: from another thread it runs the job right there whenever the GUI
// thread does not hold the context at that moment (before run(), for instance).
void post(std::function<void()> fn) {
    if (on_gui_thread()) {
        fn();
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Posted jobs report their own failures; nothing may unwind through GLib.
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

Json to_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;  // functions, symbols and the like have no JSON form
    Json result = Json::parse(text, nullptr, false);
    g_free(text);
    return result.is_discarded() ? Json(nullptr) : result;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The answer to a page script. Shared, so that an answer arriving after the caller gave up
// lands harmlessly.
struct EvalRequest {  // NOLINT(bugprone-exception-escape): a default Json is a null; nothing to allocate
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Json value;
    std::string error;

    void finish(Json v, std::string e = {}) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            value = std::move(v);
            error = std::move(e);
            done = true;
        }
        cv.notify_all();
    }
    bool wanted() {
        std::lock_guard lock(mutex);
        return !abandoned && !done;
    }
};

// A request that waits on the GUI loop without a time-out (window creation, dialogs): it
// ends with its answer or when the loop ends. Guarded by Gui::mutex.
template <class T>
struct Request {
    bool done = false;
    bool abandoned = false;
    T value{};
    std::string error;
};

class GtkWindowImpl;

// State shared by the facility and its windows.
struct Gui : std::enable_shared_from_this<Gui> {
    bool automation = false;
    WebKitWebContext* context = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;  // run() has returned

    // GUI thread only.
    GMainLoop* loop = nullptr;
    GtkWindowImpl* main = nullptr;
    bool main_closed = false;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;  // kept while their native window lives

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    template <class T>
    void complete(Request<T>& request, T value,
                  std::string error = {}) {  // NOLINT(performance-unnecessary-value-param): moved below
        {
            std::lock_guard lock(mutex);
            if (request.done) return;
            request.value = std::move(value);
            request.error = std::move(error);
            request.done = true;
        }
        cv.notify_all();
    }

    template <class T>
    bool wanted(Request<T>& request) {
        std::lock_guard lock(mutex);
        return !request.abandoned && !request.done;
    }

    // Starts a request on the GUI thread and waits for its answer or for the loop to end.
    // On the GUI thread itself `start` must answer before it returns.
    template <class T>
    T await(const std::shared_ptr<Request<T>>& request, std::function<void()> start) {
        bool here = on_gui_thread();
        if (here) {
            start();
        } else {
            if (is_stopped()) throw WindowError("the GUI loop has ended");
            post([self = shared_from_this(), request, start = std::move(start)] {
                if (self->wanted(*request)) start();
            });
        }
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return request->done || (stopped && !here); });
        if (!request->done) {
            request->abandoned = true;
            throw WindowError("the GUI loop has ended");
        }
        if (!request->error.empty()) throw WindowError(request->error);
        return std::move(request->value);
    }
};

std::thread::id gui_thread_id;

bool on_gui_thread() { return std::this_thread::get_id() == gui_thread_id; }

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(std::shared_ptr<Gui> gui, BridgeHandler bridge)
        : gui_(std::move(gui)), bridge_(std::move(bridge)), lanes_(CallLanes::create()) {}

    // GUI thread.
    void build(const WindowOptions& options, bool main) {
        GdkRGBA background{};
        if (!options.background.empty() && !gdk_rgba_parse(&background, options.background.c_str()))
            throw WindowError("not a colour: " + options.background);
        is_main_ = main;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
        if (!options.resizable) {
            gtk_widget_set_size_request(window_, options.width, options.height);
            gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        }
        if (options.frameless) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        add_script(content, bridge_script(token_).c_str());
        g_signal_connect(content, "script-message-with-reply-received::tovrel",
                         G_CALLBACK(&GtkWindowImpl::on_bridge_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tovrel", nullptr);
        if (options.drag_by_body) {
            add_script(content, drag_script);
            g_signal_connect(content, "script-message-received::tovrelDrag",
                             G_CALLBACK(&GtkWindowImpl::on_drag_message), this);
            webkit_user_content_manager_register_script_message_handler(content, "tovrelDrag");
        }
        content_ = content;

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gui_->context, "user-content-manager",
                                             content, "is-controlled-by-automation", gui_->automation && main,
                                             nullptr));
        if (!options.background.empty()) set_background(background);
        // The view shows its own page and nothing else: no navigation away, no new windows,
        // and nothing dropped on it (a dropped link or file would be a navigation).
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
        gtk_drag_dest_unset(GTK_WIDGET(view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWindowImpl::on_load_failed), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);

        if (auto* file = std::get_if<PageFile>(&options.content)) {
            gchar* uri = g_filename_to_uri(std::filesystem::absolute(file->path).c_str(), nullptr, nullptr);
            if (!uri) throw WindowError("not a file name: " + file->path.string());
            page_uri_ = without_fragment(uri);
            page_is_file_ = true;
            webkit_web_view_load_uri(view_, uri);
            g_free(uri);
        } else {
            page_uri_ = "about:blank";
            webkit_web_view_load_html(view_, std::get<PageHtml>(options.content).html.c_str(), nullptr);
        }
        gtk_widget_show_all(window_);
    }

    WebKitWebView* view() const { return view_; }
    GtkWidget* native() const { return window_; }

    Json eval(const std::string& js, std::chrono::milliseconds timeout) override {
        return evaluate(js, false, timeout);
    }
    Json eval_async(const std::string& body, std::chrono::milliseconds timeout) override {
        // The page writes the JSON text itself, which keeps the members of objects in order.
        Json text = evaluate("const value = await (async () => {\n" + body +
                                 "\n})();\nreturn value === undefined ? undefined : JSON.stringify(value);",
                             true, timeout);
        if (!text.is_string()) return nullptr;
        Json value = Json::parse(text.get<std::string>(), nullptr, false);
        return value.is_discarded() ? Json(nullptr) : value;
    }

    void minimize() override {
        if (!alive_) return;
        post([self = shared_from_this()] {
            if (self->window_) gtk_window_iconify(GTK_WINDOW(self->window_));
        });
    }

    void destroy() override {
        if (!alive_.exchange(false)) return;
        post([self = shared_from_this()] {
            if (self->window_) gtk_widget_destroy(self->window_);
        });
    }

    bool alive() const override { return alive_; }

private:
    static void add_script(WebKitUserContentManager* content, const char* source) {
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    void set_background(const GdkRGBA& rgba) {
        webkit_web_view_set_background_color(view_, &rgba);
        // The window shows the colour too, before the page paints.
        gchar* colour = gdk_rgba_to_string(&rgba);
        std::string css = std::string("window { background-color: ") + colour + "; }";
        g_free(colour);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    Json evaluate(const std::string& js, bool as_function, std::chrono::milliseconds timeout) {
        if (on_gui_thread()) throw WindowError("page scripts cannot be awaited on the GUI thread");
        if (!alive_) throw WindowError("the window is closed");
        if (gui_->is_stopped()) throw WindowError("the GUI loop has ended");
        auto request = std::make_shared<EvalRequest>();
        post([self = shared_from_this(), request, js, as_function] { self->start_eval(request, js, as_function); });
        std::unique_lock lock(request->mutex);
        if (!request->cv.wait_for(lock, timeout, [&] { return request->done; })) {
            request->abandoned = true;
            throw WindowError("the page did not answer in time");
        }
        if (!request->error.empty()) throw WindowError(request->error);
        return std::move(request->value);
    }

    // GUI thread. Before the first load has finished the request waits for it.
    void start_eval(const std::shared_ptr<EvalRequest>& request, const std::string& js, bool as_function) {
        if (!request->wanted()) return;
        if (!view_) return request->finish(nullptr, "the window is closed");
        if (!load_error_.empty()) return request->finish(nullptr, "the page did not load: " + load_error_);
        if (!loaded_) {
            after_load_.emplace_back(
                [self = shared_from_this(), request, js, as_function] { self->start_eval(request, js, as_function); });
            return;
        }
        auto* data = new std::shared_ptr<EvalRequest>(request);
        if (as_function) {
            webkit_web_view_call_async_javascript_function(view_, js.data(), static_cast<gssize>(js.size()), nullptr,
                                                           nullptr, nullptr, nullptr, &GtkWindowImpl::on_function_done,
                                                           data);
        } else {
            webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                                nullptr, &GtkWindowImpl::on_eval_done, data);
        }
    }

    static void finish_eval(GAsyncResult* result, gpointer data,
                            JSCValue* (*finish)(WebKitWebView*, GAsyncResult*, GError**), GObject* source) {
        std::unique_ptr<std::shared_ptr<EvalRequest>> request(static_cast<std::shared_ptr<EvalRequest>*>(data));
        GError* error = nullptr;
        JSCValue* value = finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            (*request)->finish(nullptr, error ? error->message : "script failed");
            if (error) g_error_free(error);
            return;
        }
        Json json = to_json(value);
        g_object_unref(value);
        (*request)->finish(std::move(json));
    }
    static void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
        finish_eval(result, data, &webkit_web_view_evaluate_javascript_finish, source);
    }
    static void on_function_done(GObject* source, GAsyncResult* result, gpointer data) {
        finish_eval(result, data, &webkit_web_view_call_async_javascript_function_finish, source);
    }

    void flush_after_load() {
        auto waiting = std::move(after_load_);
        after_load_.clear();
        for (auto& start : waiting) start();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        if (event != WEBKIT_LOAD_FINISHED || self->loaded_) return;
        if (self->load_error_.empty()) self->loaded_ = true;
        self->flush_after_load();
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        if (!self->loaded_) self->load_error_ = error ? error->message : "load failed";
        return FALSE;
    }

    // GUI thread: every navigation, in the top frame or a subframe, must lead to this
    // window's own page; new windows are never opened.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // only navigations allowed below get here
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
            // A page given as text has no address to come back to: once shown, it stays.
            const bool may_load = self->loaded_ ? self->page_is_file_ : true;
            if (request && may_load && self->is_own_page(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    bool is_own_page(const char* uri) const { return !page_uri_.empty() && without_fragment(uri) == page_uri_; }

    // GUI thread: a bridge call is taken only from this window's own page, through the
    // bridge script (its token); anything else is refused before it reaches the program.
    bool from_own_bridge(const Json& message) const {
        if (!view_ || !is_own_page(webkit_web_view_get_uri(view_))) return false;
        const auto token = message.find("token");
        return token != message.end() && token->is_string() && token->get_ref<const std::string&>() == token_;
    }

    // GUI thread: a bridge call from the page. The handler runs on a worker thread, the reply
    // goes back on the GUI thread.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        Json message = to_json(value);
        if (!message.is_object() || !self->from_own_bridge(message)) {
            webkit_script_message_reply_return_error_message(reply, "bridge call refused: not from this window's page");
            return TRUE;
        }
        if (!message.contains("op") || !message["op"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
            return TRUE;
        }
        std::string op = message["op"].get<std::string>();
        Json args = message.contains("args") && message["args"].is_string()
                        ? Json::parse(message["args"].get<std::string>(), nullptr, false)
                        : Json();
        if (!args.is_array()) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
            return TRUE;
        }

        webkit_script_message_reply_ref(reply);
        JSCContext* context = jsc_value_get_context(value);
        g_object_ref(context);
        self->lanes_->submit(op, [bridge = self->bridge_, op, args = std::move(args), reply, context] {
            bool ok = false;
            std::string answer;
            try {
                if (!bridge) throw WindowError("this window has no bridge");
                answer = dump(bridge(op, args));
                ok = true;
            } catch (const std::exception& e) {
                answer = e.what();
            } catch (...) {
                answer = "unknown error";
            }
            post([reply, context, ok, answer = std::move(answer)] {
                if (ok) {
                    JSCValue* result = jsc_value_new_string(context, answer.c_str());
                    webkit_script_message_reply_return_value(reply, result);
                    g_object_unref(result);
                } else {
                    webkit_script_message_reply_return_error_message(reply, answer.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        return TRUE;
    }

    // GUI thread: the page saw a press meant for moving the window.
    static void on_drag_message(WebKitUserContentManager*, gpointer, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        if (!self->view_ || !self->is_own_page(webkit_web_view_get_uri(self->view_))) return;
        GdkWindow* gdk_window = self->window_ ? gtk_widget_get_window(self->window_) : nullptr;
        if (!gdk_window) return;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        // The message comes after the press; if the button is already up, a drag would stick.
        GdkModifierType buttons;
        gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &buttons);
        if (!(buttons & GDK_BUTTON1_MASK)) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(self->window_), 1, x, y, gtk_get_current_event_time());
    }

    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<GtkWindowImpl*>(self_ptr);
        auto keep = self->shared_from_this();
        self->alive_ = false;
        g_signal_handlers_disconnect_by_data(self->content_, self);
        g_signal_handlers_disconnect_by_data(self->view_, self);
        g_object_unref(self->content_);
        self->content_ = nullptr;
        self->view_ = nullptr;
        self->window_ = nullptr;
        self->load_error_ = "the window is closed";
        self->flush_after_load();

        Gui& gui = *self->gui_;
        std::erase(gui.windows, keep);
        if (self->is_main_ && gui.main == self) {
            gui.main = nullptr;
            gui.main_closed = true;
            if (gui.loop) g_main_loop_quit(gui.loop);
        }
    }

    std::shared_ptr<Gui> gui_;
    BridgeHandler bridge_;
    std::shared_ptr<CallLanes> lanes_;
    std::atomic<bool> alive_{true};
    const std::string token_ = random_token();  // known to this window's bridge script alone

    // GUI thread only.
    bool is_main_ = false;
    std::string page_uri_;  // the one address the view may show, without fragment
    bool page_is_file_ = false;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;  // our reference, dropped when the window goes
    bool loaded_ = false;
    std::string load_error_;
    std::vector<std::function<void()>> after_load_;
};

#ifdef TOVREL_AUTOMATION
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer gui_ptr) {
    auto* gui = static_cast<Gui*>(gui_ptr);
    return gui->main ? gui->main->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer gui_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tovrel");
    webkit_application_info_set_version(info, 4, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), gui_ptr);
}
#endif

class GtkFacility final : public WindowFacility {
public:
    explicit GtkFacility(const FacilityOptions& options) : gui_(std::make_shared<Gui>()) {
#ifndef TOVREL_AUTOMATION
        if (options.automation) throw WindowError("this build has no automation mode");
#endif
        // Numbers keep the C format whatever the user's locale; texts and messages follow it.
        gtk_disable_setlocale();
        std::setlocale(LC_CTYPE, "");
        std::setlocale(LC_MESSAGES, "");
        if (!gtk_init_check(nullptr, nullptr)) throw WindowError("cannot open the display");
        gui_thread_id = std::this_thread::get_id();
        gui_->context = webkit_web_context_get_default();
        gui_->automation = options.automation;
#ifdef TOVREL_AUTOMATION
        if (options.automation) {
            webkit_web_context_set_automation_allowed(gui_->context, TRUE);
            g_signal_connect(gui_->context, "automation-started", G_CALLBACK(on_automation_started), gui_.get());
        }
#endif
    }

    std::shared_ptr<Window> create_window(const WindowOptions& options) override {
        if (auto* file = std::get_if<PageFile>(&options.content); file && !std::filesystem::is_regular_file(file->path))
            throw WindowError("page file not found: " + file->path.string());
        auto request = std::make_shared<Request<std::shared_ptr<Window>>>();
        return gui_->await(request, [gui = gui_, request, options] {
            try {
                auto window = std::make_shared<GtkWindowImpl>(gui, options.bridge);
                bool main = gui->main == nullptr;
                window->build(options, main);
                gui->windows.push_back(window);
                if (main) {
                    gui->main = window.get();
                    gui->main_closed = false;
                    std::lock_guard lock(gui->mutex);
                    gui->stopped = false;  // a new main window means the loop will run again
                }
                gui->complete<std::shared_ptr<Window>>(*request, window);
            } catch (const std::exception& e) {
                gui->complete<std::shared_ptr<Window>>(*request, nullptr, e.what());
            }
        });
    }

    std::optional<std::filesystem::path> open_file(Window& parent, const std::string& title) override {
        return choose(parent, GTK_FILE_CHOOSER_ACTION_OPEN, title, {});
    }

    std::optional<std::filesystem::path> save_file(Window& parent, const std::string& title,
                                                   const std::string& suggested_name) override {
        // The name may come from elsewhere: offer only its last component, never a folder.
        std::string name = std::filesystem::path(suggested_name).filename().string();
        if (name == "." || name == "..") name.clear();
        return choose(parent, GTK_FILE_CHOOSER_ACTION_SAVE, title, name);
    }

    void run() override {
        if (!on_gui_thread()) throw WindowError("the GUI loop runs on the thread that made the facility");
        {
            std::lock_guard lock(gui_->mutex);
            gui_->stopped = false;
        }
        if (!gui_->main_closed) {
            gui_->loop = g_main_loop_new(nullptr, FALSE);
            g_main_loop_run(gui_->loop);
            g_main_loop_unref(gui_->loop);
            gui_->loop = nullptr;
        }
        {
            std::lock_guard lock(gui_->mutex);
            gui_->stopped = true;
        }
        gui_->cv.notify_all();
    }

private:
    using Answer = std::optional<std::filesystem::path>;

    struct DialogState {
        std::shared_ptr<Gui> gui;
        std::shared_ptr<Request<Answer>> request;
    };

    Answer choose(Window& parent, GtkFileChooserAction action, std::string title, std::string name) {
        if (on_gui_thread()) throw WindowError("file dialogs cannot be awaited on the GUI thread");
        std::shared_ptr<GtkWindowImpl> owner;
        if (auto* impl = dynamic_cast<GtkWindowImpl*>(&parent)) owner = impl->shared_from_this();
        auto request = std::make_shared<Request<Answer>>();
        return gui_->await(request, [gui = gui_, request, owner, action, title = std::move(title),
                                     name = std::move(name)] {
            GtkWindow* transient = owner && owner->native() ? GTK_WINDOW(owner->native()) : nullptr;
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), transient, action, nullptr,
                                                                       nullptr);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
                if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
            }
            auto* state = new DialogState{gui, request};
            g_signal_connect(dialog, "response", G_CALLBACK(&GtkFacility::on_dialog_response), state);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    }

    static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
        Answer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                answer = std::filesystem::path(path);
                g_free(path);
            }
        }
        state->gui->complete(*state->request, std::move(answer));
        g_object_unref(dialog);
    }

    std::shared_ptr<Gui> gui_;
};

}  // namespace

std::unique_ptr<WindowFacility> make_window_facility(const FacilityOptions& options) {
    return std::make_unique<GtkFacility>(options);
}

}  // namespace tovrel
