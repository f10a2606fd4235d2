/*
 * Answers health checks and metrics scrapes over plain HTTP. accept_all runs on the control
 * strand, counts the connections being served in open_ and spawns serve_one for each on a strand
 * of its own; serve_one reads the request, sends what answer() builds and lets the socket go. The
 * counter is held by shared pointer, so a connection can still lower it after the endpoint is
 * gone.
 */
#include "server/app/metrics_endpoint.hpp"

#include <chrono>
#include <stdexcept>

namespace tovrel {
namespace {

constexpr int max_open = 8;

http::response<http::string_body> answer(const http::request<http::empty_body>& req, SharedState& state) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "tovrel-server");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    // Compared whole, query included: /metrics?x=1 gets a 404.
    const std::string_view target = req.target();
    if (req.method() != http::verb::get) {
        res.result(http::status::method_not_allowed);
        res.body() = "GET only\n";
    } else if (target == "/healthz") {
        res.set(http::field::content_type, "text/plain");
        res.body() = "ok\n";
    } else if (target == "/metrics") {
        res.set(http::field::content_type, "text/plain; version=0.0.4");
        res.body() = state.metrics->prometheus(state.gauges());
    } else {
        res.result(http::status::not_found);
        res.body() = "not found\n";
    }
    // Sets Content-Length from the body, so it must follow the last change to it.
    res.prepare_payload();
    return res;
}

net::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<SharedState> state,
                               std::shared_ptr<std::atomic<int>> open) {
    // Gives the place back on every way out of the coroutine, the early return after a failed read
    // included.
    struct Count {
        std::shared_ptr<std::atomic<int>> n;
        ~Count() { --*n; }
    } count{std::move(open)};
    beast::tcp_stream stream(std::move(socket));
    // One deadline for read and write together: it is not renewed in between, so a slow client
    // holds its place for about two seconds.
    stream.expires_after(std::chrono::seconds(2));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(4 * 1024);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple); ec) co_return;
    auto res = answer(parser.get(), *state);
    co_await http::async_write(stream, res, as_tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(net::io_context& ioc, const Strand& control, const std::string& host,
                                 std::uint16_t port)
    : ioc_(ioc), acceptor_(control) {
    boost::system::error_code ec;
    // Parses only and looks up no name, so "localhost" is rejected here.
    const auto address = net::ip::make_address(host, ec);
    if (ec) throw std::runtime_error("--metrics-listen expects a numeric address, not " + host);
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint, ec);
    if (ec)
        throw std::runtime_error("cannot listen for metrics on " + host + ":" + std::to_string(port) + ": " +
                                 ec.message());
    acceptor_.listen(16);
}

net::awaitable<void> MetricsEndpoint::accept_all(std::shared_ptr<SharedState> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(ioc_), as_tuple);
        if (!acceptor_.is_open() || ec == net::error::operation_aborted) co_return;
        if (ec) {
            net::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple);
            continue;
        }
        // Only this loop raises the count and connections only lower it, so it cannot pass 8
        // between the test and the increment.
        if (open_->load() >= max_open) continue;  // a scraper does not need more; dropping closes it
        ++*open_;
        // Taken before the call: argument order is unspecified, so socket might already be moved
        // from.
        auto executor = socket.get_executor();
        net::co_spawn(executor, serve_one(std::move(socket), state, open_), LogFailure{state->log, "metrics"});
    }
}

void MetricsEndpoint::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace tovrel
