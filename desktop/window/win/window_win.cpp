// The window layer on Windows: each window's page is served on 127.0.0.1 (a random port,
// a token per start, the Origin checked, a strict Content-Security-Policy) with a WebSocket
// bridge, and shown in an app-mode browser window (Edge, else Chrome, else the default
// browser). Native open and save dialogs. Closing the main window's page ends run().
// The interface is window.hpp's, so a WebView2 window can replace this one.
#include <windows.h>

#include <shellapi.h>
#include <shobjidl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/window/call_lanes.hpp"
#include "desktop/window/window.hpp"

namespace tovrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Bounds on what the page (or anything else on 127.0.0.1) may send.
constexpr std::size_t max_request_header = 8 * 1024;
// Passed to read_message_max: a longer message makes the bridge's read fail, which ends that
// page's bridge and the window with it.
constexpr std::size_t max_bridge_message = 4 * 1024 * 1024;
constexpr std::size_t max_page_bytes = 8 * 1024 * 1024;
// Set anew before each request, so it covers reading that request and writing its answer, and also
// cuts a kept-alive connection that stays idle.
constexpr auto request_timeout = 10s;
// Bridge sockets count too, since serve() does not finish until bridge() does: an open window
// holds one of these for as long as its page is connected.
constexpr int max_connections = 64;

// Gives two lowercase hex digits per byte, high half first: 0xAF becomes "af", and 24 bytes become
// 48 characters. It throws rather than return a string that is not random.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw WindowError("no random numbers");
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// UTF-8 to UTF-16: the first call measures, the second fills. The length is passed explicitly, so
// no terminator is counted. Empty input returns early because MultiByteToWideChar treats a zero
// length as an error.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    std::wstring w(static_cast<std::size_t>(
                       MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                   L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
    return w;
}

std::string read_page(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw WindowError("page not found: " + file.string());
    // One byte more than the limit is asked for, which tells a file of exactly 8 MiB (accepted)
    // from a longer one without asking for its size. A shorter file sets the stream's fail state,
    // but gcount() still holds the bytes read.
    std::string text(max_page_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(in.gcount()) > max_page_bytes) throw WindowError("page too large: " + file.string());
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The bridge as the page sees it: window.tovrel.<op>(...args) returns a Promise; the
// program's scripts arrive as {"eval"} messages and are answered as {"evaled"}.
const char* const bridge_script = R"JS((() => {
  const ws = new WebSocket(`ws://${location.host}/bridge/@ID@?t=@TOKEN@`);
  const calls = new Map(), waiting = [];
  let next = 1;
  const send = (m) => { const t = JSON.stringify(m); if (ws.readyState === 1) ws.send(t); else waiting.push(t); };
  ws.onopen = () => { for (const t of waiting.splice(0)) ws.send(t); };
  ws.onclose = () => { for (const c of calls.values()) c.reject(new Error('the bridge is closed')); calls.clear(); };
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    if ('reply' in m) {
      const c = calls.get(m.reply);
      if (!c) return;
      calls.delete(m.reply);
      if ('error' in m) c.reject(new Error(m.error)); else c.resolve(JSON.parse(m.value));
      return;
    }
    if (!('eval' in m)) return;
    let answer;
    try {
      let v = (0, eval)(m.js);
      if (m.wait) v = await v;
      else if (typeof v === 'function' || v instanceof Promise) throw new Error('the value has no JSON form');
      const text = v === undefined ? undefined : JSON.stringify(v);
      answer = {evaled: m.eval, value: text === undefined ? null : JSON.parse(text)};
    } catch (x) {
      answer = {evaled: m.eval, error: String((x && x.message) || x)};
    }
    ws.send(JSON.stringify(answer));
  };
  const bridge = new Proxy({}, {get: (_, op) => (typeof op !== 'string' || op === 'then') ? undefined :
      (...args) => new Promise((resolve, reject) => {
        const n = next++;
        calls.set(n, {resolve, reject});
        send({call: n, op, args});
      })});
  Object.defineProperty(window, 'tovrel', {value: bridge, writable: false, configurable: false});
})();)JS";

// The search goes on after the inserted text, so `to` may contain `from`: serve_page turns
// "<script" into a longer string that starts the same way, and the loop still ends. `from` must
// not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// WinWindow holds a weak pointer to the server, and the server handles windows, so destroy(),
// which needs both types complete, is defined after Server.
class Server;

// A window's state, shared by the threads that run scripts and the bridge thread. It goes one way:
// waiting for its page, attached, gone. alive_ is not set back to true, so a window whose page has
// left is finished even if the page is loaded again. mu_ guards send_, answers_ and next_; lanes_
// is set before the server knows the window.
class WinWindow final : public Window, public std::enable_shared_from_this<WinWindow> {
public:
    WinWindow(int id, const WindowOptions& options, std::string page, std::weak_ptr<Server> server)
        : id_(id), options_(options), page_(std::move(page)), server_(std::move(server)) {}

    // The script's own value is the result, without waiting on promises: the page answers a
    // promise or a function with an error, which is thrown here as WindowError. undefined comes
    // back as null.
    Json eval(const std::string& js, std::chrono::milliseconds timeout) override {
        return evaluate(js, false, timeout);
    }

    Json eval_async(const std::string& body, std::chrono::milliseconds timeout) override {
        // The body becomes an async function, so it may use await and return. The line breaks
        // around it keep a trailing // comment in the body from swallowing the closing brackets.
        // The value is turned into text inside the page: "return [1,2]" arrives as the string
        // "[1,2]" and is parsed below. undefined, or a value with no JSON form, arrives as null
        // and gives null.
        Json text = evaluate("(async () => { const value = await (async () => {\n" + body +
                                 "\n})(); return value === undefined ? null : JSON.stringify(value); })()",
                             true, timeout);
        if (!text.is_string()) return nullptr;
        Json value = Json::parse(text.get<std::string>(), nullptr, false);
        return value.is_discarded() ? Json(nullptr) : value;
    }

    // A browser window is not ours to minimize.
    void minimize() override {}
    void destroy() override;
    // Atomic, so run() can look at it without taking the window's lock.
    bool alive() const override { return alive_; }
    // Whether its page ever connected.
    bool loaded() const { return loaded_; }
    // Start of the time that run() allows the main window's page for loading.
    std::chrono::steady_clock::time_point created() const { return created_; }

    int id() const { return id_; }
    const WindowOptions& options() const { return options_; }
    const std::string& page() const { return page_; }

    // Bridge thread: the page's socket opened, or is gone (the window with it).
    bool attach(std::function<void(std::string)> send) {
        std::lock_guard lock(mu_);
        // Also refuses a page that connects after destroy(). bridge() must then leave without
        // calling detach(), or the refused page would end the one that is attached.
        if (!alive_ || send_) return false;  // one page per window
        send_ = std::move(send);
        loaded_ = true;
        // Wakes scripts that were started before the page had connected.
        changed_.notify_all();
        return true;
    }
    // Gives each script still without an answer an error, so its evaluate() returns now instead of
    // waiting out its timeout. Answers that had already arrived are kept.
    void detach() {
        {
            std::lock_guard lock(mu_);
            alive_ = false;
            send_ = nullptr;
            for (auto& [n, answer] : answers_)
                if (!answer) answer = Json{{"error", "the window is gone"}};
        }
        changed_.notify_all();
    }
    void answered(long long n, Json answer) {
        std::lock_guard lock(mu_);
        // A number that is not in the map is dropped: its script timed out and erased the entry,
        // or the page made the number up. The first answer for a number stands.
        if (auto it = answers_.find(n); it != answers_.end() && !it->second) it->second = std::move(answer);
        changed_.notify_all();
    }
    // Not locked: call it before the window is added to the server, as create_window does.
    void set_lanes(std::shared_ptr<CallLanes> lanes) { lanes_ = std::move(lanes); }
    CallLanes& lanes() { return *lanes_; }

private:
    // Sends one script and waits for the answer with the same number. Waiting releases mu_, so
    // several threads can have scripts under way at once. Do not call it on the bridge thread:
    // that thread delivers the answer and would be blocked here until the timeout.
    Json evaluate(const std::string& js, bool wait, std::chrono::milliseconds timeout) {
        // One deadline for both waits: with a timeout of 5 s, a page that takes 3 s to connect
        // leaves the script 2 s.
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mu_);
        if (!changed_.wait_until(lock, end, [&] { return send_ || !alive_; }))
            throw WindowError("the page did not load in time");
        if (!alive_) throw WindowError("the window is gone");
        const long long n = next_++;
        // The empty entry must exist before the script is sent, because answered() ignores numbers
        // it does not find.
        answers_[n];
        // Called with mu_ held. That works because send posts the text to the bridge thread and
        // does not write or call back into the window here.
        send_(Json{{"eval", n}, {"js", js}, {"wait", wait}}.dump());
        const bool got = changed_.wait_until(lock, end, [&] { return answers_[n].has_value(); });
        // The answer is copied out before the entry goes. The entry is erased after a timeout too,
        // so a late answer finds nothing to fill.
        Json answer = got ? *answers_[n] : Json();
        answers_.erase(n);
        if (!got) throw WindowError("the script did not finish in time");
        if (answer.contains("error"))
            throw WindowError(answer["error"].is_string() ? answer["error"].get<std::string>() : "script error");
        return answer.contains("value") ? answer["value"] : Json();
    }

    const int id_;
    const WindowOptions options_;
    const std::string page_;
    // Weak, so a window that the program still holds does not keep the server alive.
    std::weak_ptr<Server> server_;
    std::shared_ptr<CallLanes> lanes_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::atomic<bool> alive_{true};
    std::atomic<bool> loaded_{false};
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    // Empty before the page attaches and after it has gone; evaluate() uses it as the sign that a
    // script can be sent.
    std::function<void(std::string)> send_;
    // One entry for each script being waited for; an empty optional means no answer yet.
    std::map<long long, std::optional<Json>> answers_;
    long long next_ = 1;
};

// The HTTP and WebSocket server on 127.0.0.1, one thread.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Port 0 lets the system pick a free port, so the real number can be read only after bind. The
    // origin built from it is used for the windows' addresses and for checking the Origin header.
    // The server listens from here on, but nothing is accepted before start().
    Server() : token_(random_hex(24)), acceptor_(io_) {
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    // Apart from the constructor because shared_from_this() needs a shared_ptr that already owns
    // the server. The thread holds such a pointer itself, so the server lives until stop() makes
    // run() return. Set on_closed before this call: the bridge thread reads it without a lock.
    void start() {
        accept();
        thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    }
    // Ends the event loop without finishing what is pending, then waits for the thread. It must
    // not be called on the bridge thread, which cannot join itself. A second call does nothing
    // more.
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The token is the whole query string. serve() compares all of it, so another parameter added
    // here would make the page unreachable.
    std::string url(int id) const { return origin_ + "/w/" + std::to_string(id) + "?t=" + token_; }

    void add(const std::shared_ptr<WinWindow>& w) {
        std::lock_guard lock(mu_);
        windows_[w->id()] = w;
    }
    // An id whose window has been destroyed gives null, just like an id that was never given out.
    // The lock is needed because add() runs on the caller's thread and this on the bridge thread.
    std::shared_ptr<WinWindow> find(int id) {
        std::lock_guard lock(mu_);
        auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : it->second.lock();
    }

    std::function<void(int)> on_closed;  // bridge thread: a window's page went away

    // Callable from any thread: the work is posted because sockets_ belongs to the bridge thread.
    // Closing the socket makes the pending read in bridge() fail, and that path does the clean-up.
    // With no page connected it does nothing.
    void close_socket(int id) {
        asio::post(io_, [this, id] {
            if (auto it = sockets_.find(id); it != sockets_.end())
                if (auto ws = it->second.lock()) beast::get_lowest_layer(*ws).close();
        });
    }

private:
    using Ws = websocket::stream<beast::tcp_stream>;

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // Any program of this machine may connect: a few at a time, the rest closed at once.
            if (!ec && connections_ < max_connections) {
                // Counted here and taken back in the completion handler, which runs however
                // serve() ends. Both happen on the one server thread, so a plain int is enough.
                ++connections_;
                asio::co_spawn(io_, serve(std::move(socket)), [this](std::exception_ptr) { --connections_; });
            }
            // Each accept starts the next one, after a failed accept as well; without this the
            // server would take a single connection.
            if (acceptor_.is_open()) accept();
        });
    }

    // Requests come only from this machine, but from any program on it: each is checked
    // for the token, the host and (for the bridge) the Origin before it gets anything.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Kept for the whole connection, since a read may bring in bytes of the next request. Its
        // maximum size leaves some room above the header limit.
        beast::flat_buffer buffer(max_request_header + 1024);
        try {
            for (;;) {
                // A parser handles one message, so each request on the connection gets a new one.
                http::request_parser<http::empty_body> parser;
                parser.header_limit(max_request_header);
                parser.body_limit(0);
                stream.expires_after(request_timeout);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto& req = parser.get();
                const std::string target(req.target());
                const auto query = target.find('?');
                // Without a '?', query is npos and substr(0, npos) is the whole target; the token
                // is then empty and the request is refused.
                const std::string path = target.substr(0, query);
                const std::string token = query == std::string::npos ? "" : target.substr(query + 1);
                const bool token_ok = token == "t=" + token_;
                // A web page that reached this port under some other host name sends that name
                // here and is refused, as is "localhost".
                const bool host_ok = req[http::field::host] == "127.0.0.1:" + std::to_string(port_);
                int id = -1;
                std::shared_ptr<WinWindow> window;
                for (const char* prefix : {"/w/", "/bridge/"}) {
                    const std::string p(prefix);
                    // At most six digits, so stoi cannot overflow. "/w/12" gives 12, while "/w/",
                    // "/w/1x" and "/w/1234567" leave window null and end as not found.
                    if (path.rfind(p, 0) == 0 && path.size() > p.size() && path.size() - p.size() <= 6 &&
                        path.find_first_not_of("0123456789", p.size()) == std::string::npos) {
                        id = std::stoi(path.substr(p.size()));
                        window = find(id);
                    }
                }
                // One answer for every reason, so the sender does not learn which check failed.
                if (!token_ok || !host_ok || !window || req.method() != http::verb::get) {
                    co_await respond(stream, req, http::status::not_found, "text/plain", "not found\n");
                    co_return;
                }
                if (path.rfind("/bridge/", 0) == 0) {
                    // Browsers do not apply the same-origin rule to WebSockets, but they do send
                    // the Origin of the page that opens one, so a page from elsewhere is turned
                    // away here.
                    if (!websocket::is_upgrade(req) || req[http::field::origin] != origin_) {
                        co_await respond(stream, req, http::status::forbidden, "text/plain", "forbidden\n");
                        co_return;
                    }
                    // The WebSocket stream has timeouts of its own; the 10 s deadline left on the
                    // TCP stream would cut the bridge off.
                    stream.expires_never();
                    // stream is moved from here, so the connection cannot go back to HTTP
                    // afterwards. req lives in the parser of this frame, which stays in place
                    // until bridge() is done.
                    co_await bridge(Ws(std::move(stream)), req, window);
                    co_return;
                }
                co_await serve_page(stream, req, *window);
                if (!req.keep_alive()) co_return;
            }
        } catch (const std::exception&) {
            // A broken or hostile request: the connection goes, nothing else.
        }
    }

    std::string csp(const std::string& nonce) const {
        // Everything is forbidden first, then single things are allowed. Scripts need this
        // answer's nonce; 'unsafe-eval' is there because the bridge runs the program's scripts
        // through eval. The page may connect to this server's WebSocket port and nowhere else, so
        // fetch to other places fails.
        return "default-src 'none'; script-src 'nonce-" + nonce +
               "' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src "
               "ws://127.0.0.1:" +
               std::to_string(port_) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }

    asio::awaitable<void> serve_page(beast::tcp_stream& stream, const http::request<http::empty_body>& req,
                                     const WinWindow& window) {
        // New for each answer, so a nonce seen in one page is of no use in the next.
        const std::string nonce = random_hex(16);
        // The id and token are filled into the script before it joins the page, so page text that
        // happens to contain @ID@ or @TOKEN@ stays as it is.
        std::string script = replace_all(replace_all(bridge_script, "@ID@", std::to_string(window.id())), "@TOKEN@",
                                         token_);
        // The bridge first, then the page's own scripts, all carrying this answer's nonce.
        std::string page = replace_all(window.page(), "<script", "<script nonce=\"" + nonce + "\"");
        // Built separately and inserted after the replacement above, so this tag carries the nonce
        // once.
        const std::string ours = "<script nonce=\"" + nonce + "\">" + script + "</script>";
        // The title from the options is used only if the page has none. '<' could end the title
        // early and '&' could start an entity, so these two are escaped.
        if (!window.options().title.empty()) {
            std::string title;
            for (char c : window.options().title) {
                if (c == '<')
                    title += "&lt;";
                else if (c == '&')
                    title += "&amp;";
                else
                    title += c;
            }
            if (page.find("<title>") == std::string::npos) page = "<title>" + title + "</title>" + page;
        }
        // 6 is the length of the bare head tag. A page without one, or whose head tag has
        // attributes, gets the script in front of everything.
        if (const auto head = page.find("<head>"); head != std::string::npos)
            page.insert(head + 6, ours);
        else
            page = ours + page;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set("Content-Security-Policy", csp(nonce));
        // The page contains the token and a nonce meant for one answer, so no copy should stay in
        // a cache.
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        // The page's address carries the token, which a Referer header would pass on.
        res.set("Referrer-Policy", "no-referrer");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(page);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
    }

    static asio::awaitable<void> respond(beast::tcp_stream& stream, const http::request<http::empty_body>& req,
                                         http::status status, const char* type, std::string body) {
        // A refusal closes the connection, and each caller returns right after it. The body is
        // taken by value so that it lives in the coroutine while the write is pending.
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, type);
        res.keep_alive(false);
        res.body() = std::move(body);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
    }

    // One page's bridge: its calls go to the window's lanes, the program's scripts come back
    // through here. Writes are queued on this thread, at most one on the socket at a time.
    asio::awaitable<void> bridge(Ws ws, const http::request<http::empty_body>& req, std::shared_ptr<WinWindow> window) {
        // Shared, because a write in progress must keep the socket alive, while sockets_ and
        // queued sends hold it weakly and find nothing once the page is gone.
        auto conn = std::make_shared<Connection>(std::make_shared<Ws>(std::move(ws)));
        auto& socket = conn->ws;
        socket->read_message_max(max_bridge_message);
        // Beast's suggested server settings limit the handshake and ping an idle connection, so a
        // quiet page stays connected and one that vanished is noticed.
        socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Before attach(), so no script can be queued for a socket whose handshake is not
        // finished. If it fails, the exception goes to serve() and the window is left as it was.
        co_await socket->async_accept(req, asio::use_awaitable);
        // Any thread: queued on this one. Once the server or the page is gone it does nothing.
        auto send = [server = weak_from_this(), weak = std::weak_ptr<Connection>(conn)](std::string text) {
            auto s = server.lock();
            if (!s) return;
            // Posted even when already on the bridge thread. So the outbox is touched by one
            // thread, and evaluate() can call this while holding its lock.
            asio::post(s->io_, [weak, text = std::move(text)]() mutable {
                if (auto c = weak.lock()) c->push(std::move(text));
            });
        };
        // Returns before the clean-up at the end, which would otherwise end the window of the page
        // already attached.
        if (!window->attach(send)) co_return;
        // Nothing suspends between attach() and this line, so a close_socket() posted meanwhile
        // runs later and finds the socket.
        sockets_[window->id()] = socket;
        const BridgeHandler handler = window->options().bridge;
        try {
            for (;;) {
                beast::flat_buffer buffer;
                co_await socket->async_read(buffer, asio::use_awaitable);
                // Parsed without exceptions: text that is not JSON gives a value that is no object
                // and is skipped, and the connection goes on.
                Json m = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (!m.is_object()) continue;
                if (m.contains("evaled") && m["evaled"].is_number_integer()) {
                    // Read before m is moved into the window.
                    const long long n = m["evaled"].get<long long>();
                    window->answered(n, std::move(m));
                    continue;
                }
                // Without a number there is no call to answer, so the message is dropped. With
                // one, a malformed call gets an error, so the page's promise is rejected and does
                // not hang.
                if (!m.contains("call") || !m["call"].is_number_integer()) continue;
                const long long n = m["call"].get<long long>();
                if (!m.contains("op") || !m["op"].is_string() || !m.contains("args") || !m["args"].is_array()) {
                    send(Json{{"reply", n}, {"error", "malformed bridge call"}}.dump());
                    continue;
                }
                const std::string op = m["op"].get<std::string>();
                // Everything is captured by value, since the call may run after this loop has
                // moved on or the page has gone; its reply is then dropped by send.
                window->lanes().submit(op, [handler, op, args = std::move(m["args"]), n, send] {
                    Json reply{{"reply", n}};
                    try {
                        if (!handler) throw WindowError("this window has no bridge");
                        // The result travels as JSON text inside the JSON message, and the page
                        // parses it a second time: the array [1,2] is sent as the string "[1,2]".
                        reply["value"] = handler(op, args).dump();
                    } catch (const std::exception& e) {
                        reply["error"] = e.what();
                    } catch (...) {
                        reply["error"] = "unknown error";
                    }
                    send(reply.dump());
                });
            }
        } catch (const std::exception&) {
            // The page went, or sent what no page of ours sends: either way the window is gone.
        }
        // Reached only by the page that was attached. The window is marked gone and its waiting
        // scripts are released before on_closed tells the facility, so whoever that wakes sees a
        // dead window.
        sockets_.erase(window->id());
        window->detach();
        if (on_closed) on_closed(window->id());
    }

    // One page's socket and what waits to be written to it; bridge thread only.
    struct Connection : std::enable_shared_from_this<Connection> {
        explicit Connection(std::shared_ptr<Ws> w) : ws(std::move(w)) {}
        std::shared_ptr<Ws> ws;
        // The front entry is the one being written; it counts towards the limit in push() until
        // its write has finished.
        std::deque<std::string> outbox;
        bool writing = false;

        void push(std::string text) {
            // A page that does not read its answers is dropped, not buffered without end.
            if (outbox.size() >= 1024) {
                // The closed socket makes the read in bridge() fail, so the window ends by the
                // usual path.
                beast::get_lowest_layer(*ws).close();
                return;
            }
            outbox.push_back(std::move(text));
            pump();
        }
        // Starts a write if none is running; the completion handler calls it again, which empties
        // the queue in order. Beast allows one write at a time on a stream.
        void pump() {
            if (writing || outbox.empty()) return;
            writing = true;
            ws->text(true);
            // asio::buffer only points at the string, so it must stay at the front until the
            // handler runs. push_back on a deque does not move existing elements, so new messages
            // can be added meanwhile. self keeps the connection alive until then.
            ws->async_write(asio::buffer(outbox.front()),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                self->writing = false;
                                self->outbox.pop_front();
                                if (!ec) self->pump();
                            });
        }
    };

    // Declared before acceptor_, which is constructed from it and must be destroyed before it.
    asio::io_context io_;
    std::thread thread_;
    const std::string token_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::string origin_;
    // Guards windows_ only.
    std::mutex mu_;
    std::map<int, std::weak_ptr<WinWindow>> windows_;
    std::map<int, std::weak_ptr<Ws>> sockets_;  // bridge thread only
    int connections_ = 0;                       // bridge thread only
};

void WinWindow::destroy() {
    // The first call does the work and later ones return. From here on attach() refuses a page. If
    // one is connected, closing its socket leads to detach(), which releases the scripts still
    // waiting.
    if (!alive_.exchange(false)) return;
    if (auto s = server_.lock()) s->close_socket(id_);
    changed_.notify_all();
}

// Shows `url` in a browser window of its own: Edge's or Chrome's app mode, else the default
// browser. TOVREL_BROWSER=none opens nothing (the tests open the page themselves).
void open_browser(const std::string& url, const WindowOptions& options) {
    wchar_t setting[16] = {};
    if (GetEnvironmentVariableW(L"TOVREL_BROWSER", setting, 16) > 0 && std::wstring(setting) == L"none") return;
    const std::wstring wurl = wide(url);
    wchar_t local[MAX_PATH + 1] = {};
    GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    // With a profile directory of its own the browser starts separately; otherwise a copy the user
    // already has open could take over the address and ignore the window options.
    const std::wstring profile = std::wstring(local) + L"\\Tovrel\\browser";
    std::vector<std::wstring> candidates;
    // Edge comes before Chrome within each folder, and the folders are tried in this order, so
    // Chrome in an earlier folder goes before Edge in a later one. A folder whose variable is not
    // set is skipped.
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
        wchar_t dir[MAX_PATH + 1] = {};
        if (GetEnvironmentVariableW(base, dir, MAX_PATH) == 0) continue;
        candidates.push_back(std::wstring(dir) + L"\\Microsoft\\Edge\\Application\\msedge.exe");
        candidates.push_back(std::wstring(dir) + L"\\Google\\Chrome\\Application\\chrome.exe");
    }
    for (const auto& exe : candidates) {
        if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        // The program and profile paths may contain spaces and are quoted. The address comes from
        // Server::url() and has none.
        std::wstring line = L"\"" + exe + L"\" --app=" + wurl + L" --user-data-dir=\"" + profile +
                            L"\" --window-size=" + std::to_wstring(options.width) + L"," +
                            std::to_wstring(options.height) + L" --no-first-run";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line, hence the mutable buffer. Closing the
        // handles does not end the browser; the window's end is learnt from its socket, not from
        // the process. If the start fails, the next candidate is tried.
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return;
        }
    }
    // ShellExecuteW reports success with a value above 32.
    const auto shown = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (shown <= 32) throw WindowError("no browser can show the window (no Edge, Chrome or default browser)");
}

// A file dialog on a thread of its own (COM wants a single-threaded apartment there).
std::optional<std::filesystem::path> file_dialog(bool save, const std::string& title, const std::string& name) {
    // Stays empty when the user cancels and when a COM call fails; the caller cannot tell the two
    // apart. The thread writes it by reference, which works because it is joined before the
    // return.
    std::optional<std::filesystem::path> result;
    std::thread([&] {
        // Returns without CoUninitialize, which must be paired with a successful initialization
        // only.
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return;
        IFileDialog* dialog = nullptr;
        // Both dialog interfaces derive from IFileDialog, so one pointer serves for opening and
        // saving.
        const HRESULT made = save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                     IID_IFileSaveDialog, reinterpret_cast<void**>(&dialog))
                                  : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                     IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog));
        if (SUCCEEDED(made)) {
            dialog->SetTitle(wide(title).c_str());
            if (save) {
                // Only the last component of the offered name.
                const auto slash = name.find_last_of("/\\");
                dialog->SetFileName(wide(slash == std::string::npos ? name : name.substr(slash + 1)).c_str());
            }
            if (SUCCEEDED(dialog->Show(nullptr))) {
                IShellItem* item = nullptr;
                if (SUCCEEDED(dialog->GetResult(&item))) {
                    PWSTR path = nullptr;
                    // Fails for an item that has no file system path, and the result then stays
                    // empty. The returned string belongs to the caller and is freed with
                    // CoTaskMemFree.
                    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
                        result = std::filesystem::path(path);
                        CoTaskMemFree(path);
                    }
                    item->Release();
                }
            }
            // All COM objects must be released before CoUninitialize.
            dialog->Release();
        }
        CoUninitialize();
    }).join();
    return result;
}

// Owns the server and the windows, and decides when the program's window loop is over. The first
// window is the main one; its page closing, its destroy() or its failure to load ends run(). mu_
// guards the ids and flags, which the bridge thread changes through on_closed.
class WinFacility final : public WindowFacility {
public:
    explicit WinFacility(const FacilityOptions& options) : page_limit_(options.page_limit) {
        if (options.automation) throw WindowError("this build has no automation mode");
        server_ = std::make_shared<Server>();
        // Set before start(), since the bridge thread may call it from then on.
        server_->on_closed = [this](int id) {
            {
                std::lock_guard lock(mu_);
                if (id == main_id_) main_closed_ = true;
            }
            changed_.notify_all();
        };
        server_->start();
    }
    // Joins the bridge thread before the members go, because on_closed uses mu_ and changed_
    // through this.
    ~WinFacility() override { server_->stop(); }

    std::shared_ptr<Window> create_window(const WindowOptions& options) override {
        // Read before the lock is taken: a missing or oversized file throws without using up an
        // id, and the bridge thread does not wait for the disk.
        std::string page = std::holds_alternative<PageFile>(options.content)
                               ? read_page(std::get<PageFile>(options.content).path)
                               : std::get<PageHtml>(options.content).html;
        std::shared_ptr<WinWindow> w;
        {
            std::lock_guard lock(mu_);
            if (ended_) throw WindowError("the GUI loop has ended");
            w = std::make_shared<WinWindow>(next_id_++, options, std::move(page), server_);
            w->set_lanes(CallLanes::create());
            // The first window becomes the main one, and so does the next one created after the
            // main page has closed. With window 1 open, window 2 is an extra: closing it does not
            // end run().
            if (main_id_ < 0 || main_closed_) {
                main_id_ = w->id();
                main_closed_ = false;
                main_ = w;
            }
        }
        // Before the browser gets the address, or its first request could be answered with not
        // found.
        server_->add(w);
        windows_.push_back(w);
        const std::string url = server_->url(w->id());
        // Tests read the address from a file they name; never from a log.
        wchar_t file[MAX_PATH + 1] = {};
        if (GetEnvironmentVariableW(L"TOVREL_WINDOW_URL_FILE", file, MAX_PATH) > 0) {
            // Appended, so each window adds a line of its own.
            std::ofstream out(std::filesystem::path(file), std::ios::app | std::ios::binary);
            out << url << "\n";
        }
        open_browser(url, options);
        return w;
    }

    // The dialog gets no owner window, so the Window argument is not used.
    std::optional<std::filesystem::path> open_file(Window&, const std::string& title) override {
        return file_dialog(false, title, "");
    }
    std::optional<std::filesystem::path> save_file(Window&, const std::string& title,
                                                   const std::string& suggested_name) override {
        return file_dialog(true, title, suggested_name);
    }

    void run() override {
        // Woken when the main page's socket closes; destroy() only marks the window, hence
        // the look every 100 ms. A browser that never loads the page would keep it forever.
        std::unique_lock lock(mu_);
        // Set inside the wait's condition and read after the loop, where it tells a page that did
        // not load from an ordinary close.
        bool never_loaded = false;
        // wait_for returns false after 100 ms without a reason to stop, and the empty loop waits
        // again. While no window has been created, m is null and the loop keeps waiting.
        while (!changed_.wait_for(lock, 100ms, [&] {
            auto m = main_.lock();
            never_loaded = m && !m->loaded() && std::chrono::steady_clock::now() - m->created() > page_limit_;
            return main_closed_ || (m && !m->alive()) || never_loaded;
        })) {
        }
        // Set under the lock and before the throw, so create_window() refuses new windows however
        // the loop ended.
        ended_ = true;
        if (never_loaded)
            throw WindowError("the browser did not load the window's page within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(page_limit_).count()) +
                              " s");
    }

private:
    const std::chrono::milliseconds page_limit_;
    std::shared_ptr<Server> server_;
    std::mutex mu_;
    std::condition_variable changed_;
    int next_id_ = 1;
    // -1 until the first window is created; ids start at 1.
    int main_id_ = -1;
    bool main_closed_ = false;
    bool ended_ = false;
    std::weak_ptr<WinWindow> main_;
    // Keeps each window alive as long as the facility, even if the caller drops its pointer; the
    // server and main_ hold weak ones.
    std::vector<std::shared_ptr<WinWindow>> windows_;
};

}  // namespace

// When this returns, the server is already running. It throws WindowError if automation is asked
// for.
std::unique_ptr<WindowFacility> make_window_facility(const FacilityOptions& options) {
    return std::make_unique<WinFacility>(options);
}

}  // namespace tovrel
