#include "relay_test_client.hpp"

#include "core/wire/service_endpoints.hpp"
#include "core/wire/version.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrel::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Strand = net::strand<net::io_context::executor_type>;
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
constexpr const char* user_agent = client_user_agent;

struct ClientContext::Impl {
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    ssl::context tls{ssl::context::tls_client};
    std::vector<std::thread> threads;
};

ClientContext::ClientContext(const std::filesystem::path& ca_file, unsigned threads) : impl_(std::make_unique<Impl>()) {
    impl_->tls.load_verify_file(ca_file.string());
    impl_->tls.set_verify_mode(ssl::verify_peer);
    for (unsigned i = 0; i < std::max(1u, threads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

ClientContext::~ClientContext() {
    impl_->work.reset();
    // Give open clients a moment to wind down, then stop whatever is left.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!impl_->ioc.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
}

namespace {

struct Url {
    std::string host;
    std::string port;
    std::string target;
};

Url parse_wss(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("not a wss URL: " + url);
    std::string rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    Url u;
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon == std::string::npos || authority.back() == ']') {
        u.host = authority;
        u.port = "443";
    } else {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
    }
    if (!u.host.empty() && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    return u;
}

// TCP connect and TLS handshake with certificate and host name checks.
net::awaitable<void> open_tls(TlsStream& stream, const std::string& host, const std::string& port,
                              std::chrono::milliseconds timeout) {
    tcp::resolver resolver(co_await net::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, port, net::use_awaitable);
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(timeout);
    co_await tcp_layer.async_connect(results, net::use_awaitable);
    tcp_layer.socket().set_option(tcp::no_delay(true));
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        throw std::runtime_error("cannot set the TLS server name");
    stream.set_verify_callback(ssl::host_name_verification(host));
    co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
    tcp_layer.expires_never();
}

// Every operation has its own time-out; this bound only catches one that never ends.
template <class T>
T wait_result(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        throw std::runtime_error("relay test client: an operation did not finish within 120 s");
    return f.get();
}

}  // namespace

// ---- HTTPS ------------------------------------------------------------------

struct HttpsClient::Impl : std::enable_shared_from_this<HttpsClient::Impl> {
    ClientContext::Impl& ctx;
    Strand strand;
    std::string host;
    std::string port;
    std::optional<TlsStream> stream;
    beast::flat_buffer buffer;

    Impl(ClientContext::Impl& c, std::string h, std::uint16_t p)
        : ctx(c), strand(net::make_strand(c.ioc)), host(std::move(h)), port(std::to_string(p)) {}

    net::awaitable<void> ensure_open(std::chrono::milliseconds timeout) {
        if (stream) co_return;
        stream.emplace(strand, ctx.tls);
        buffer.clear();
        try {
            co_await open_tls(*stream, host, port, timeout);
        } catch (...) {
            stream.reset();
            throw;
        }
    }

    net::awaitable<HttpResult> exchange(std::string method, std::string target, std::string body,
                                        std::chrono::milliseconds timeout) {
        for (int attempt = 0;; ++attempt) {
            const bool reused = stream.has_value();
            co_await ensure_open(timeout);
            http::request<http::string_body> req{http::string_to_verb(method), target, 11};
            req.set(http::field::host, host + ":" + port);
            req.set(http::field::user_agent, user_agent);
            req.set(http::field::content_type, "application/json");
            req.body() = body;
            req.prepare_payload();
            beast::get_lowest_layer(*stream).expires_after(timeout);
            auto [wec, wn] = co_await http::async_write(*stream, req, as_tuple);
            http::response<http::string_body> res;
            beast::error_code rec = wec;
            if (!wec) {
                http::response_parser<http::string_body> parser;
                parser.body_limit(16 * 1024 * 1024);
                auto [ec, n] = co_await http::async_read(*stream, buffer, parser, as_tuple);
                rec = ec;
                if (!ec) res = parser.release();
            }
            if (rec) {
                stream.reset();
                // A kept connection the server has closed meanwhile: try once on a fresh one.
                if (reused && attempt == 0) continue;
                throw boost::system::system_error(rec);
            }
            beast::get_lowest_layer(*stream).expires_never();
            if (!res.keep_alive()) stream.reset();
            co_return HttpResult{static_cast<int>(res.result_int()), std::move(res.body())};
        }
    }

    net::awaitable<std::string> raw(std::string bytes, std::chrono::milliseconds timeout) {
        TlsStream s(strand, ctx.tls);
        co_await open_tls(s, host, port, timeout);
        beast::get_lowest_layer(s).expires_after(timeout);
        co_await net::async_write(s, net::buffer(bytes), net::use_awaitable);
        std::string out;
        auto buf = net::dynamic_buffer(out);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), as_tuple);
            buf.commit(n);
            if (ec) break;
        }
        co_return out;
    }
};

HttpsClient::HttpsClient(ClientContext& context, std::string host, std::uint16_t port)
    : impl_(std::make_shared<Impl>(context.impl(), std::move(host), port)) {}

HttpsClient::~HttpsClient() {
    try {
        auto done = net::co_spawn(
            impl_->strand,
            [impl = impl_]() -> net::awaitable<void> {
                impl->stream.reset();
                co_return;
            },
            net::use_future);
        done.wait_for(std::chrono::seconds(30));
    } catch (...) {  // the stream then goes with the last handler that holds it
    }
}

HttpResult HttpsClient::request(std::string_view method, std::string_view target, std::string_view body,
                                std::chrono::milliseconds timeout) {
    auto f = net::co_spawn(impl_->strand,
                           impl_->exchange(std::string(method), std::string(target), std::string(body), timeout),
                           net::use_future);
    return wait_result(f);
}

std::string HttpsClient::raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout) {
    auto f = net::co_spawn(impl_->strand, impl_->raw(std::string(bytes), timeout), net::use_future);
    return wait_result(f);
}

// ---- WebSocket --------------------------------------------------------------

struct RelayTestClient::Impl : std::enable_shared_from_this<RelayTestClient::Impl> {
    struct Out {
        bool binary;
        std::string data;
        std::function<void(bool)> done;
        bool fragment = false;  // a frame of a message sent in pieces
        bool last = true;
    };

    ClientContext::Impl& ctx;
    Options options;
    Strand strand;
    std::optional<websocket::stream<TlsStream>> ws;
    net::steady_timer resume{strand};
    bool pinging = false;  // a ping of post_ping() is on its way
    bool paused = false;
    std::deque<Out> outbox;
    bool writing = false;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<WsMessage> inbox;
    std::function<void(WsMessage&&)> handler;
    bool is_closed = false;
    std::string reason;

    Impl(ClientContext::Impl& c, Options o) : ctx(c), options(o), strand(net::make_strand(c.ioc)) {}

    net::awaitable<void> open(std::string url, std::chrono::milliseconds timeout) {
        const Url u = parse_wss(url);
        ws.emplace(strand, ctx.tls);
        co_await open_tls(ws->next_layer(), u.host, u.port, timeout);
        beast::get_lowest_layer(*ws).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = timeout;
        ws->set_option(timeouts);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(http::field::user_agent, user_agent); }));
        ws->read_message_max(0);
        ws->auto_fragment(false);
        ws->write_buffer_bytes(options.write_buffer_bytes);
        co_await ws->async_handshake(u.host + ":" + u.port, u.target, net::use_awaitable);
        net::co_spawn(strand, read_loop(shared_from_this()), net::detached);
    }

    static net::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            if (self->paused) {
                self->resume.expires_at(net::steady_timer::time_point::max());
                co_await self->resume.async_wait(as_tuple);
                continue;
            }
            auto [ec, n] = co_await self->ws->async_read(buffer, as_tuple);
            if (ec) {
                std::lock_guard lock(self->mutex);
                self->is_closed = true;
                self->reason = ec == websocket::error::closed ? std::string(self->ws->reason().reason.c_str())
                                                              : ec.message();
                if (self->reason.empty()) self->reason = "closed";
                self->changed.notify_all();
                co_return;
            }
            WsMessage m{!self->ws->got_text(), beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            std::unique_lock lock(self->mutex);
            if (self->handler) {
                auto h = self->handler;
                lock.unlock();
                h(std::move(m));
            } else {
                self->inbox.push_back(std::move(m));
                self->changed.notify_all();
            }
        }
    }

    void enqueue(Out out) {
        outbox.push_back(std::move(out));
        if (!writing) write_next();
    }

    void write_next() {
        if (outbox.empty() || !ws) return;
        writing = true;
        Out& out = outbox.front();
        ws->binary(out.binary);
        if (out.fragment) {
            ws->async_write_some(out.last, net::buffer(out.data),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     Out& o = self->outbox.front();
                                     if (!ec && n < o.data.size()) {  // the rest goes as a frame of its own
                                         o.data.erase(0, n);
                                         return self->write_next();
                                     }
                                     self->written(ec);
                                 });
            return;
        }
        ws->async_write(net::buffer(out.data),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
    }

    void written(beast::error_code ec) {
        writing = false;
        Out done = std::move(outbox.front());
        outbox.pop_front();
        if (done.done) done.done(!ec);
        if (ec) {
            for (auto& o : outbox)
                if (o.done) o.done(false);
            outbox.clear();
            return;
        }
        write_next();
    }

    void send_and_wait(bool binary, std::string data, bool fragment = false, bool last = true) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto f = promise->get_future();
        net::post(strand, [self = shared_from_this(), binary, d = std::move(data), promise, fragment, last]() mutable {
            if (!self->ws) return promise->set_value(false);
            self->enqueue(Out{binary, std::move(d), [promise](bool ok) { promise->set_value(ok); }, fragment, last});
        });
        if (f.wait_for(30s) != std::future_status::ready || !f.get()) throw std::runtime_error("send failed");
    }
};

RelayTestClient::RelayTestClient(ClientContext& context) : RelayTestClient(context, Options{}) {}

RelayTestClient::RelayTestClient(ClientContext& context, Options options)
    : impl_(std::make_shared<Impl>(context.impl(), options)) {}

RelayTestClient::~RelayTestClient() {
    try {
        abort();
    } catch (...) {  // the connection then goes with the last handler that holds it
    }
}

void RelayTestClient::connect(const std::string& url, std::chrono::milliseconds timeout) {
    auto f = net::co_spawn(impl_->strand, impl_->open(url, timeout), net::use_future);
    wait_result(f);
}

void RelayTestClient::send_text(std::string text) { impl_->send_and_wait(false, std::move(text)); }
void RelayTestClient::send_binary(std::string bytes) { impl_->send_and_wait(true, std::move(bytes)); }
void RelayTestClient::send_fragment(std::string bytes, bool last) {
    impl_->send_and_wait(true, std::move(bytes), true, last);
}

void RelayTestClient::post_ping() {
    net::post(impl_->strand, [impl = impl_] {
        // One ping at a time (the WebSocket layer takes no second one meanwhile).
        if (!impl->ws || impl->pinging) return;
        impl->pinging = true;
        impl->ws->async_ping({}, [impl](beast::error_code) { impl->pinging = false; });
    });
}

void RelayTestClient::post_binary(std::string bytes, std::function<void(bool)> done) {
    net::post(impl_->strand, [impl = impl_, b = std::move(bytes), done = std::move(done)]() mutable {
        if (!impl->ws) {
            if (done) done(false);
            return;
        }
        impl->enqueue(Impl::Out{true, std::move(b), std::move(done)});
    });
}

std::optional<WsMessage> RelayTestClient::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->is_closed; });
    if (impl_->inbox.empty()) return std::nullopt;
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
}

std::optional<std::string> RelayTestClient::receive_type(std::string_view type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = receive(left);
        if (!m) return std::nullopt;
        if (m->binary) continue;
        auto j = nlohmann::json::parse(m->data, nullptr, false);
        if (j.is_object() && j.contains("type") && j["type"] == type) return m->data;
    }
}

void RelayTestClient::on_message(std::function<void(WsMessage&&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void RelayTestClient::pause_reading() {
    net::post(impl_->strand, [impl = impl_] { impl->paused = true; });
}

void RelayTestClient::resume_reading() {
    net::post(impl_->strand, [impl = impl_] {
        impl->paused = false;
        impl->resume.cancel();
    });
}

bool RelayTestClient::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->is_closed;
}

bool RelayTestClient::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->is_closed; });
}

std::string RelayTestClient::close_reason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reason;
}

void RelayTestClient::close() {
    net::post(impl_->strand, [impl = impl_] {
        if (impl->ws) impl->ws->async_close(websocket::close_code::normal, [impl](beast::error_code) {});
    });
    wait_closed(2s);
}

void RelayTestClient::abort() {
    net::post(impl_->strand, [impl = impl_] {
        if (impl->ws) beast::get_lowest_layer(*impl->ws).close();
        impl->paused = false;
        impl->resume.cancel();
    });
}

// ---- Service calls ------------------------------------------------------------

namespace {

nlohmann::json answer_of(const HttpResult& r, const char* what) {
    if (r.status != 200)
        throw std::runtime_error(std::string(what) + " answered " + std::to_string(r.status) + ": " + r.body);
    return nlohmann::json::parse(r.body);
}

std::string service_target(std::string_view endpoint) {
    return std::string(endpoints::api_base) + "/" + std::string(endpoint);
}

}  // namespace

DeviceCredentials register_device(HttpsClient& https, const std::string& name, const std::string& os) {
    nlohmann::ordered_json body;
    body["name"] = name;
    body["os"] = os;
    auto a = answer_of(https.post(service_target(endpoints::register_device), body.dump()), "register");
    return {a.at("device_id").get<std::string>(), a.at("token").get<std::string>()};
}

Ticket fetch_ticket(HttpsClient& https, const DeviceCredentials& device) {
    nlohmann::ordered_json body;
    body["device_id"] = device.device_id;
    body["token"] = device.token;
    auto a = answer_of(https.post(service_target(endpoints::wss_ticket), body.dump()), "wss-ticket");
    return {a.at("ticket").get<std::string>(), a.at("relay_url").get<std::string>()};
}

}  // namespace tovrel::test
