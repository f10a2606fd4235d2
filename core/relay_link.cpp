#include "core/relay_link.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace tovrel {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

ssl::context make_tls_context() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
}

// One relay connection; `gen` tells connections apart for binary sends bound to one.
struct Conn {
    explicit Conn(const net::any_io_executor& ex) : ctx(make_tls_context()), ws(ex, ctx) {}
    ssl::context ctx;
    WsStream ws;
    std::uint64_t gen = 0;
    bool open = false;

    void drop() {
        open = false;
        beast::get_lowest_layer(ws).close();
    }
};

struct WssUrl {
    std::string host;    // without brackets
    std::string port;
    std::string target;  // path and query
    std::string host_header;
};

WssUrl parse_wss_url(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        throw std::runtime_error("relay_url is not a wss URL: " + url);
    std::string rest = url.substr(scheme.size());
    WssUrl u;
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    u.target = end == std::string::npos ? "/" : rest.substr(end);
    if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
    if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string port_part;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("bad host in relay_url: " + url);
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_part = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        u.host = authority.substr(0, colon);
        port_part = authority.substr(colon + 1);
    } else {
        u.host = authority;
    }
    if (u.host.empty()) throw std::runtime_error("no host in relay_url: " + url);
    u.port = port_part.empty() ? "443" : port_part;
    const std::string shown = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    u.host_header = u.port == "443" ? shown : shown + ":" + u.port;
    return u;
}

bool is_ip_address(const std::string& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// The error's own words: system errors by their message, without source locations.
std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code().message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

[[noreturn]] void fail(const error_code& ec) { throw boost::system::system_error(ec); }

const Json& member(const Json& obj, const char* name, const char* what) {
    if (!obj.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    const auto it = obj.find(name);
    if (it == obj.end()) throw std::runtime_error(std::string(what) + " lacks '" + name + "'");
    return *it;
}

std::string text_member(const Json& obj, const char* name, const char* what) {
    const Json& v = member(obj, name, what);
    if (!v.is_string()) throw std::runtime_error(std::string(what) + ": '" + name + "' is not a text");
    return v.get<std::string>();
}

// Built outside the coroutines: g++ 12 mishandles braced string initialisers in them.
Json ticket_request(const Creds& creds) { return Json{{"device_id", creds.device_id}, {"token", creds.token}}; }
std::string hello_text(const Json& ticket) { return write_json(Json{{"type", "hello"}, {"ticket", ticket}}); }
std::string key_text(const std::string& pub) { return write_json(Json{{"type", "key"}, {"pub", pub}}); }
bool is_ready(const Json& msg) {
    const auto type = msg.find("type");
    return type != msg.end() && *type == "ready";
}

// Calls the submitter's completion exactly once; an item dropped unrun reports an error.
struct DoneOnce {
    explicit DoneOnce(SendDone f) : fn(std::move(f)) {}
    DoneOnce(const DoneOnce&) = delete;
    DoneOnce& operator=(const DoneOnce&) = delete;
    ~DoneOnce() {
        if (!called) call(std::make_exception_ptr(std::runtime_error("the relay loop ended")));
    }
    void call(std::exception_ptr e) {
        if (called) return;
        called = true;
        try {
            fn(std::move(e));
        } catch (...) {
        }
    }
    SendDone fn;
    bool called = false;
};

struct Item {
    bool binary = false;
    std::string text;
    Bytes data;
    std::uint64_t gen = 0;  // binary: the connection it is bound to
    std::shared_ptr<DoneOnce> done;
};

// A one-shot signal the loop coroutine can await; touched on the network thread only.
struct Signal {
    explicit Signal(const net::any_io_executor& ex) : timer(ex, net::steady_timer::time_point::max()) {}
    void fire(std::exception_ptr e) {
        set = true;
        err = std::move(e);
        timer.cancel();
    }
    net::awaitable<void> wait() {
        while (!set) {
            error_code ec;
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        if (err) std::rethrow_exception(err);
    }
    net::steady_timer timer;
    bool set = false;
    std::exception_ptr err;
};

}  // namespace

class RelayLink::Impl : public std::enable_shared_from_this<RelayLink::Impl> {
public:
    Impl(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings)
        : service_(std::move(service)), creds_(std::move(creds)), hooks_(std::move(hooks)), t_(timings) {
        if (!service_) throw std::invalid_argument("RelayLink needs a service client");
    }

    std::atomic<bool> running{true};

    void run() {
        net::io_context io(1);
        {
            std::lock_guard lock(mu_);
            if (io_) throw std::logic_error("the relay loop is already running");
            if (!running) return;
            io_ = &io;
            stopping_ = false;
        }
        std::exception_ptr escaped;
        net::co_spawn(io, main_loop(), [&escaped](std::exception_ptr e) { escaped = std::move(e); });
        try {
            io.run();
        } catch (...) {
            escaped = std::current_exception();
        }
        {
            std::lock_guard lock(mu_);
            io_ = nullptr;
        }
        live_.reset();
        current_.reset();
        queue_.clear();
        if (escaped) std::rethrow_exception(escaped);
    }

    void shutdown() {
        running = false;
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (io_) net::post(*io_, [self = shared_from_this()] { self->cut(); });
    }

    bool has_loop() const {
        std::lock_guard lock(mu_);
        return io_ != nullptr;
    }

    std::string device_id() const {
        std::lock_guard lock(mu_);
        return device_id_;
    }
    std::string my_pub() const {
        std::lock_guard lock(mu_);
        return my_pub_;
    }
    SessionKey derive(std::string_view peer_pub) const {
        std::lock_guard lock(mu_);
        if (!priv_) throw std::runtime_error("no key pair yet");
        return derive_key(priv_, peer_pub);
    }

    void submit(Item item, SendDone done) {
        if (done) item.done = std::make_shared<DoneOnce>(std::move(done));
        std::lock_guard lock(mu_);
        if (!io_) throw std::runtime_error("the relay event loop is not running");
        if (item.binary) item.gen = current_gen_.load();
        net::post(*io_, [self = shared_from_this(), item = std::move(item)]() mutable {
            self->enqueue(std::move(item), false);
        });
    }

private:
    // ---- network thread only from here on ----

    void enqueue(Item item, bool first) {
        if (first)
            queue_.push_front(std::move(item));
        else
            queue_.push_back(std::move(item));
        if (!writing_) {
            writing_ = true;
            net::co_spawn(executor(), writer(), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        }
    }

    net::any_io_executor executor() {
        std::lock_guard lock(mu_);
        return io_->get_executor();
    }

    // Carries out queued sends one at a time, in order.
    net::awaitable<void> writer() {
        while (!queue_.empty()) {
            Item it = std::move(queue_.front());
            queue_.pop_front();
            std::exception_ptr err;
            const auto c = current_;
            if (!c || !c->open) {
                err = std::make_exception_ptr(std::runtime_error("not connected to the relay"));
            } else if (it.binary && c->gen != it.gen) {
                err = std::make_exception_ptr(std::runtime_error("the relay connection was replaced"));
            } else {
                error_code ec;
                c->ws.text(!it.binary);
                if (it.binary)
                    co_await c->ws.async_write(net::buffer(it.data), net::redirect_error(net::use_awaitable, ec));
                else
                    co_await c->ws.async_write(net::buffer(it.text), net::redirect_error(net::use_awaitable, ec));
                if (ec) err = std::make_exception_ptr(boost::system::system_error(ec));
            }
            if (it.done) it.done->call(err);
        }
        writing_ = false;
    }

    // The loop's own messages go ahead of anything queued and are awaited.
    net::awaitable<void> write_first(std::string text) {
        auto sig = std::make_shared<Signal>(executor());
        Item it;
        it.text = std::move(text);
        it.done = std::make_shared<DoneOnce>([sig](std::exception_ptr e) { sig->fire(std::move(e)); });
        enqueue(std::move(it), true);
        co_await sig->wait();
    }

    net::awaitable<void> main_loop() {
        while (running) {
            bool failed = false;
            std::string reason;
            try {
                co_await cycle();
            } catch (...) {
                failed = true;
                reason = describe(std::current_exception());
            }
            end_connection();
            if (failed && running) {
                if (hooks_.failed) hooks_.failed(reason);
                co_await pause(t_.retry_wait);
            }
        }
    }

    void check_stopping() const {
        if (stopping_) throw std::runtime_error("stopped");
    }

    net::awaitable<void> cycle() {
        if (hooks_.before_ticket) hooks_.before_ticket();
        const Json answer = service_->api("relay/wss-ticket.php", ticket_request(creds_));
        const Json ticket = member(answer, "ticket", "ticket answer");
        const std::string url = text_member(answer, "relay_url", "ticket answer");
        check_stopping();

        if (hooks_.before_open) hooks_.before_open();
        auto c = std::make_shared<Conn>(executor());
        live_ = c;
        co_await open(*c, url);
        check_stopping();
        c->open = true;
        c->gen = ++gen_counter_;
        current_ = c;
        current_gen_ = c->gen;

        co_await write_first(hello_text(ticket));
        const Json ready = co_await read_ready(c);
        if (!ready.is_object()) throw std::runtime_error("the relay's first message is not a JSON object");
        if (!is_ready(ready)) throw std::runtime_error("auth failed");
        const std::string id = text_member(ready, "device_id", "ready message");
        KeyPair keys = make_keys();
        const std::string pub = keys.pub_b64;
        {
            std::lock_guard lock(mu_);
            device_id_ = id;
            priv_ = std::move(keys.priv);
            my_pub_ = pub;
        }
        co_await write_first(key_text(pub));
        if (hooks_.await_page) co_await await_page();
        check_stopping();
        if (hooks_.online) hooks_.online(ready);

        for (;;) {
            beast::flat_buffer buf;
            error_code ec;
            co_await c->ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
            if (ec == websocket::error::closed) co_return;  // the relay closed it properly
            if (ec) fail(ec);
            if (c->ws.got_text()) {
                const auto text = beast::buffers_to_string(buf.data());
                const Json msg = Json::parse(text);
                if (hooks_.control) hooks_.control(msg);
            } else {
                Bytes data(buf.size());
                net::buffer_copy(net::buffer(data), buf.data());
                if (hooks_.media) hooks_.media(std::move(data));
            }
        }
    }

    net::awaitable<void> open(Conn& c, const std::string& url) {
        const WssUrl u = parse_wss_url(url);
        auto& tcp_layer = beast::get_lowest_layer(c.ws);
        tcp::resolver resolver(executor());
        tcp_layer.expires_after(t_.open_timeout);
        const auto endpoints = co_await resolver.async_resolve(u.host, u.port, net::use_awaitable);
        co_await tcp_layer.async_connect(endpoints, net::use_awaitable);
        tcp_layer.socket().set_option(tcp::no_delay(true));

        auto& tls = c.ws.next_layer();
        if (!is_ip_address(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
            fail(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(u.host));
        co_await tls.async_handshake(ssl::stream_base::client, net::use_awaitable);
        tcp_layer.expires_never();  // the websocket layer keeps its own time from here on

        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = t_.open_timeout;
        timeouts.idle_timeout = 2 * t_.keep_alive;  // ping at half, give up at the end
        timeouts.keep_alive_pings = true;
        c.ws.set_option(timeouts);
        c.ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Tovrel-Client/4.0.0"); }));
        c.ws.read_message_max(0);  // no limit
        c.ws.auto_fragment(false);
        c.ws.write_buffer_bytes(128 * 1024);
        co_await c.ws.async_handshake(u.host_header, u.target, net::use_awaitable);
    }

    net::awaitable<Json> read_ready(std::shared_ptr<Conn> c) {
        net::steady_timer timer(executor(), t_.ready_wait);
        auto timed_out = std::make_shared<bool>(false);
        timer.async_wait([c, timed_out](error_code ec) {
            if (ec) return;
            *timed_out = true;
            c->drop();
        });
        beast::flat_buffer buf;
        error_code ec;
        co_await c->ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
        timer.cancel();
        if (*timed_out) throw std::runtime_error("no answer from the relay after hello");
        if (ec) fail(ec);
        co_return Json::parse(beast::buffers_to_string(buf.data()));
    }

    // The hook runs on a thread of its own; the network thread keeps serving meanwhile.
    net::awaitable<void> await_page() {
        auto sig = std::make_shared<Signal>(executor());
        std::thread([hook = hooks_.await_page, sig, guard = net::make_work_guard(executor())]() mutable {
            try {
                hook();
            } catch (...) {
            }
            auto ex = guard.get_executor();
            net::post(ex, [sig = std::move(sig)] { sig->fire(nullptr); });
        }).detach();
        co_await sig->wait();
    }

    net::awaitable<void> pause(std::chrono::milliseconds d) {
        if (stopping_) co_return;
        net::steady_timer timer(executor(), d);
        pause_timer_ = &timer;
        error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        pause_timer_ = nullptr;
    }

    void end_connection() {
        if (live_) live_->drop();
        live_.reset();
        current_.reset();
        current_gen_ = ++gen_counter_;  // binary sends submitted from now on have no connection
    }

    void cut() {
        if (pause_timer_) pause_timer_->cancel();
        if (live_) live_->drop();
    }

    std::shared_ptr<ServiceClient> service_;
    const Creds creds_;
    const RelayHooks hooks_;
    const RelayTimings t_;

    mutable std::mutex mu_;  // guards the fields up to current_gen_
    net::io_context* io_ = nullptr;
    bool stopping_ = false;
    std::string device_id_;
    std::string my_pub_;
    PrivateKey priv_;
    std::atomic<std::uint64_t> current_gen_{0};

    // network thread only
    std::shared_ptr<Conn> live_;     // the cycle's connection, from before its handshake
    std::shared_ptr<Conn> current_;  // the connection sends go to, once open
    std::uint64_t gen_counter_ = 0;
    std::deque<Item> queue_;
    bool writing_ = false;
    net::steady_timer* pause_timer_ = nullptr;
};

RelayLink::RelayLink(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings)
    : impl_(std::make_shared<Impl>(std::move(service), std::move(creds), std::move(hooks), timings)) {}

RelayLink::~RelayLink() = default;

void RelayLink::run() { impl_->run(); }
bool RelayLink::running() const { return impl_->running.load(); }
void RelayLink::set_running(bool on) { impl_->running.store(on); }
void RelayLink::shutdown() { impl_->shutdown(); }
bool RelayLink::has_loop() const { return impl_->has_loop(); }
std::string RelayLink::device_id() const { return impl_->device_id(); }
std::string RelayLink::my_pub() const { return impl_->my_pub(); }
SessionKey RelayLink::derive(std::string_view peer_pub_b64) const { return impl_->derive(peer_pub_b64); }

void RelayLink::send_text(Json msg, SendDone done) {
    Item it;
    it.text = write_json(msg);
    impl_->submit(std::move(it), std::move(done));
}

void RelayLink::send_binary(Bytes data, SendDone done) {
    Item it;
    it.binary = true;
    it.data = std::move(data);
    impl_->submit(std::move(it), std::move(done));
}

std::future<void> RelayLink::send_binary_future(Bytes data) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    send_binary(std::move(data), [promise](std::exception_ptr e) {
        if (e)
            promise->set_exception(std::move(e));
        else
            promise->set_value();
    });
    return future;
}

}  // namespace tovrel
