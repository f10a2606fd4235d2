// The listening side: TLS accept, the HTTPS device service, the server's
// lifetime. Relay connections are handed to relay_session.cpp.
#include "server_internal.hpp"

#include <boost/beast/websocket.hpp>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrel {

using namespace net_detail;
namespace websocket = beast::websocket;
using net::use_awaitable;
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

namespace net_detail {

bool ConnectionSet::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    live_.emplace(c.get(), c);
    return true;
}

void ConnectionSet::remove(const Connection* c) {
    std::function<void()> done;
    {
        std::lock_guard lock(mutex_);
        live_.erase(c);
        if (stopping_ && live_.empty()) done = std::exchange(on_empty_, nullptr);
    }
    if (done) done();
}

void ConnectionSet::shut_down_all(std::function<void()> on_empty) {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [p, weak] : live_)
            if (auto c = weak.lock()) all.push_back(std::move(c));
        if (live_.empty()) {
            on_empty();
            return;
        }
        on_empty_ = std::move(on_empty);
    }
    for (auto& c : all) c->shut_down();
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

SharedState::SharedState(const ServerConfig& c, std::shared_ptr<const Clock> clk, LogSink lg, std::string url)
    : config(c),
      clock(std::move(clk)),
      log(std::move(lg)),
      certificates(c.cert_file, c.key_file, log),
      registry(c.db_file),
      tickets(*clock, c.ticket_lifetime),
      api(registry, tickets, *clock, c.register_per_address, std::move(url), log),
      hub(*clock, c.relay, log) {}

void LogFailure::operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log(what + " failed: " + x.what());
    } catch (...) {
        log(what + " failed");
    }
}

}  // namespace net_detail

namespace {

std::string_view path_of(std::string_view target) {
    if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
    return target;
}

// One TLS connection from accept until it closes or becomes a relay connection.
class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<SharedState> state, tcp::socket socket, std::string address, std::string host)
        : state_(std::move(state)),
          executor_(socket.get_executor()),
          tls_(state_->certificates.current()),
          stream_(beast::tcp_stream(std::move(socket)), *tls_),
          address_(std::move(address)),
          host_(std::move(host)),
          deadline_(std::chrono::steady_clock::now() + state_->config.admission_timeout) {}

    net::any_io_executor executor() const { return executor_; }
    const std::string& address() const { return address_; }

    void shut_down() override {
        net::post(executor_, [self = shared_from_this()] {
            if (!self->handed_off_) self->stream_.next_layer().close();
        });
    }

    // Takes `self` by value so the coroutine keeps the connection alive.
    static net::awaitable<void> run(std::shared_ptr<HttpConnection> self) { co_await self->serve(); }

private:
    net::awaitable<void> serve() {
        struct Done {
            HttpConnection* c;
            ~Done() {
                if (!c->handed_off_) c->state_->connections.remove(c);
            }
        } done{this};
        auto& tcp_layer = stream_.next_layer();
        tcp_layer.expires_at(deadline_);
        if (auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple); ec) co_return;

        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(8 * 1024);
            parser.body_limit(64 * 1024);
            if (first)
                tcp_layer.expires_at(deadline_);
            else
                tcp_layer.expires_after(state_->config.http_idle_timeout);
            auto [ec, n] = co_await http::async_read(stream_, buffer, parser, as_tuple);
            if (ec) {
                if (is_malformed(ec)) {
                    const bool too_big = ec == http::error::body_limit || ec == http::error::header_limit;
                    if (co_await respond(too_big ? 413 : 400, R"({"error":"malformed request"})", 11, false))
                        co_await drain();
                }
                break;
            }
            const bool first_request = std::exchange(first, false);
            auto request = parser.release();

            if (websocket::is_upgrade(request) && path_of(request.target()) == "/relay") {
                handed_off_ = true;
                state_->connections.remove(this);
                tcp_layer.expires_never();
                // After earlier requests on a kept connection, hello gets the full time from the upgrade on.
                const auto hello_deadline =
                    first_request ? deadline_ : std::chrono::steady_clock::now() + state_->config.admission_timeout;
                start_relay_session(state_, std::move(stream_), std::move(request), address_, hello_deadline);
                co_return;
            }

            ApiResponse answer;
            try {
                answer = state_->api.handle(request.method_string(), request.target(), request.body(), host_);
            } catch (const std::exception& x) {
                state_->log(std::string("service call failed: ") + x.what());
                answer = {500, R"({"error":"internal error"})", 0};
            }
            const bool keep = request.keep_alive();
            if (!co_await respond(answer.status, std::move(answer.body), request.version(), keep,
                                  answer.retry_after))
                break;
            if (!keep) break;
        }
        tcp_layer.expires_after(std::chrono::seconds(2));
        co_await stream_.async_shutdown(as_tuple);
    }

    // A request the parser refused, as opposed to a connection that closed or timed out.
    static bool is_malformed(const boost::system::error_code& ec) {
        return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message;
    }

    // Reads and drops what the client is still sending, for a short while, so
    // that closing does not reset the connection before it has read the answer.
    net::awaitable<void> drain() {
        stream_.next_layer().expires_after(std::chrono::seconds(1));
        char sink[16 * 1024];
        for (std::size_t total = 0; total < 1024 * 1024;) {
            auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), as_tuple);
            if (ec) break;
            total += n;
        }
    }

    net::awaitable<bool> respond(int status, std::string body, unsigned version, bool keep, int retry_after = 0) {
        http::response<http::string_body> res{static_cast<http::status>(status), version};
        res.set(http::field::server, "tovrel-server");
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        if (retry_after > 0) res.set(http::field::retry_after, std::to_string(retry_after));
        res.keep_alive(keep);
        res.body() = std::move(body);
        res.prepare_payload();
        stream_.next_layer().expires_after(state_->config.http_idle_timeout);
        auto [ec, n] = co_await http::async_write(stream_, res, as_tuple);
        co_return !ec;
    }

    std::shared_ptr<SharedState> state_;
    net::any_io_executor executor_;
    // The certificate in use when the connection came; a reload does not change it. (The
    // SSL object also holds its context, so a relay session taking the stream needs no copy.)
    std::shared_ptr<ssl::context> tls_;
    TlsStream stream_;
    std::string address_;  // address:port, for the log
    std::string host_;     // address alone, for limits
    std::chrono::steady_clock::time_point deadline_;
    bool handed_off_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    net::io_context ioc;
    // The acceptor and the timers are touched only on this strand: by the
    // listener, the sweeper and stop().
    net::strand<net::io_context::executor_type> control{net::make_strand(ioc)};
    tcp::acceptor acceptor{control};
    net::steady_timer sweep_timer{control};
    net::steady_timer grace_timer{control};
    net::steady_timer certificate_timer{control};
    std::shared_ptr<SharedState> state;
    std::string relay_url;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    unsigned thread_count = 1;
    std::mutex lifecycle;
    bool started = false;
    bool stopped = false;

    explicit Impl(ServerConfig config);
    void start();
    void stop();
    net::awaitable<void> listen();
    net::awaitable<void> sweep();
    net::awaitable<void> watch_certificate();
};

namespace {

std::string bracketed(const net::ip::address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }


}  // namespace

Server::Impl::Impl(ServerConfig config) {
    if (!config.clock) config.clock = std::make_shared<SteadyClock>();
    if (!config.log) config.log = log_to_stderr;
    thread_count = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(config.listen_host, std::to_string(config.listen_port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve the listen address " + config.listen_host + ": " + ec.message());
    const tcp::endpoint endpoint = *results.begin();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint, ec);
    if (ec) throw std::runtime_error("cannot listen on " + config.listen_host + ":" +
                                     std::to_string(config.listen_port) + ": " + ec.message());
    acceptor.listen(net::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();

    const std::string host = config.public_host.empty() ? bracketed(endpoint.address()) + ":" + std::to_string(port)
                                                        : config.public_host;
    relay_url = "wss://" + host + "/relay";
    auto clock = config.clock;
    auto log = config.log;
    state = std::make_shared<SharedState>(config, std::move(clock), std::move(log), relay_url);
}

net::awaitable<void> Server::Impl::listen() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ioc), as_tuple);
        if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or similar: say so and give the system a moment.
            state->log("accept failed: " + ec.message());
            net::steady_timer pause(control, std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        const std::string host = remote.address().to_string();
        auto c = std::make_shared<HttpConnection>(
            state, std::move(socket), bracketed(remote.address()) + ":" + std::to_string(remote.port()), host);
        if (!state->connections.add(c)) continue;
        state->log("connection from " + c->address());
        net::co_spawn(c->executor(), HttpConnection::run(c), LogFailure{state->log, "connection"});
    }
}

net::awaitable<void> Server::Impl::sweep() {
    for (;;) {
        sweep_timer.expires_after(state->config.sweep_interval);
        if (auto [ec] = co_await sweep_timer.async_wait(as_tuple); ec) co_return;
        state->hub.sweep();
        state->tickets.sweep();
        state->api.sweep();
    }
}

// An ACME client renews the files in place; new connections get the new certificate.
net::awaitable<void> Server::Impl::watch_certificate() {
    for (;;) {
        certificate_timer.expires_after(state->config.certificate_check_interval);
        if (auto [ec] = co_await certificate_timer.async_wait(as_tuple); ec) co_return;
        // Reading the files blocks for a moment; the control strand only accepts meanwhile.
        state->certificates.reload_if_changed();
    }
}

void Server::Impl::start() {
    std::lock_guard lock(lifecycle);
    if (started || stopped) return;
    started = true;
    state->log("listening on " + acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port) +
               "; relay at " + relay_url);
    net::co_spawn(control, listen(), LogFailure{state->log, "listener"});
    net::co_spawn(control, sweep(), LogFailure{state->log, "sweeper"});
    if (state->config.certificate_check_interval.count() > 0)
        net::co_spawn(control, watch_certificate(), LogFailure{state->log, "certificate watch"});
    for (unsigned i = 0; i < thread_count; ++i)
        threads.emplace_back([this] {
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (const std::exception& x) {
                    state->log(std::string("handler failed: ") + x.what());
                }
            }
        });
}

void Server::Impl::stop() {
    {
        std::lock_guard lock(lifecycle);
        if (stopped) return;
        stopped = true;
    }
    net::post(control, [self = shared_from_this()] {
        self->state->log("shutting down");
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
        self->sweep_timer.cancel();
        self->certificate_timer.cancel();
        // Connections get a close frame; whatever has not closed after the grace period is cut.
        self->grace_timer.expires_after(self->state->config.shutdown_grace);
        self->grace_timer.async_wait([self](boost::system::error_code ec) {
            if (!ec) self->ioc.stop();
        });
        self->state->connections.shut_down_all(
            [self] { net::post(self->control, [self] { self->grace_timer.cancel(); }); });
    });
}

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
    stop();
    wait();
}

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::relay_url() const { return impl_->relay_url; }
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }

void Server::wait() {
    {
        std::lock_guard lock(impl_->lifecycle);
        if (!impl_->started) return;
    }
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

bool Server::reload_certificate() { return impl_->state->certificates.reload(); }

std::size_t Server::devices_online() const { return impl_->state->hub.online(); }

}  // namespace tovrel
