/*
 * Serves one accepted connection: a TLS handshake, then requests answered one at a time by the
 * service, until either side ends it or a websocket upgrade on the relay path moves the stream to
 * a relay session. start_https_session puts the session into the connection set and starts the
 * coroutine, whose loop is serve(). handed_off_ tells who owns the stream: once it is set, neither
 * shut_down() nor the cleanup in serve() touches the stream or the set.
 */
#include "https_session.hpp"

#include "core/protocol/service_endpoints.hpp"
#include "peer_address.hpp"
#include "relay_session.hpp"

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel {
namespace {

namespace websocket = beast::websocket;

// "/a?b=1" gives "/a". The result is a view into the caller's text, so it lives no longer than
// that.
std::string_view path_of(std::string_view target) {
    if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
    return target;
}

// A request the parser refused, as opposed to a connection that closed or timed out.
bool is_malformed(const boost::system::error_code& ec) {
    // Categories are compared by address, which tells the HTTP parser's errors from those of TLS
    // and the socket. The two excluded codes share that category but mean the client stopped
    // sending.
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class HttpsSession : public Connection, public std::enable_shared_from_this<HttpsSession> {
public:
    // The executor is read before the socket is moved, and kept apart because stream_ is itself
    // moved away at a hand-off. The admission time starts here, so it covers the handshake too.
    HttpsSession(std::shared_ptr<SharedState> state, tcp::socket socket, PeerAddress peer)
        : state_(std::move(state)),
          executor_(socket.get_executor()),
          stream_(beast::tcp_stream(std::move(socket)), state_->tls),
          peer_(std::move(peer)),
          deadline_(std::chrono::steady_clock::now() + state_->config.admission_timeout) {}

    net::any_io_executor executor() const { return executor_; }
    const PeerAddress& peer() const { return peer_; }

    void shut_down() override {
        // Posted so that handed_off_ and the stream are touched on the connection's own executor.
        // The captured pointer keeps the session alive until then; closing makes a pending read or
        // write in serve() fail, which ends the loop.
        net::post(executor_, [self = shared_from_this()] {
            if (!self->handed_off_) self->stream_.next_layer().close();
        });
    }

    // Takes `self` by value so the coroutine keeps the session alive.
    static net::awaitable<void> run(std::shared_ptr<HttpsSession> self) { co_await self->serve(); }

private:
    net::awaitable<void> serve() {
        // Leaves the connection set on every way out, exceptions included. After a hand-off the
        // session has already been removed.
        struct Done {
            HttpsSession* s;
            ~Done() {
                if (!s->handed_off_) s->state_->connections.remove(s);
            }
        } done{this};
        auto& tcp_layer = stream_.next_layer();
        tcp_layer.expires_at(deadline_);
        if (auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple); ec) co_return;

        // Outlives the single request: a read may take in the start of the next one, which must
        // still be there on the next round.
        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            // A parser serves one message only, so each round makes a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(8 * 1024);
            parser.body_limit(64 * 1024);
            // The first request shares its deadline with the handshake: of an admission time of 10
            // s, a handshake of 4 s leaves 6 s. Later requests each get the idle time afresh.
            if (first)
                tcp_layer.expires_at(deadline_);
            else
                tcp_layer.expires_after(state_->config.http_idle_timeout);
            auto [ec, n] = co_await http::async_read(stream_, buffer, parser, as_tuple);
            if (ec) {
                // Only a refused request is answered, with 413 when it is over a size limit and
                // 400 otherwise. Its own version may not have been read, so the answer uses
                // HTTP/1.1 (11).
                if (is_malformed(ec)) {
                    const bool too_big = ec == http::error::body_limit || ec == http::error::header_limit;
                    if (co_await respond(too_big ? 413 : 400, R"({"error":"malformed request"})", 11, false))
                        co_await drain();
                }
                break;
            }
            const bool first_request = std::exchange(first, false);
            auto request = parser.release();

            if (websocket::is_upgrade(request) && path_of(request.target()) == endpoints::relay) {
                hand_off(std::move(request), first_request);
                co_return;
            }

            ApiResponse answer = call_service(request);
            const bool keep = request.keep_alive();
            if (!co_await respond(answer.status, std::move(answer.body), request.version(), keep,
                                  answer.retry_after))
                break;
            if (!keep) break;
        }
        // Gives the peer two seconds to answer the TLS close. The result is dropped, as the
        // connection ends either way.
        tcp_layer.expires_after(std::chrono::seconds(2));
        co_await stream_.async_shutdown(as_tuple);
    }

    ApiResponse call_service(const http::request<http::string_body>& request) {
        // An exception becomes a 500 and the connection can go on; its text goes to the log, not
        // to the client.
        try {
            return state_->api.handle(request.method_string(), request.target(), request.body(), peer_.host);
        } catch (const std::exception& x) {
            state_->log(std::string("service call failed: ") + x.what());
            return {500, R"({"error":"internal error"})", 0};
        }
    }

    // The relay session owns the stream from here on and joins the connection set itself.
    void hand_off(http::request<http::string_body> request, bool first_request) {
        // Set before the stream is moved, so that a shut_down() already posted leaves the
        // moved-from stream alone.
        handed_off_ = true;
        state_->connections.remove(this);
        // Clears the deadline set for the last read, which would otherwise go along with the
        // stream.
        stream_.next_layer().expires_never();
        // After earlier requests on a kept connection, hello gets the full time from the upgrade on.
        const auto hello_deadline =
            first_request ? deadline_ : std::chrono::steady_clock::now() + state_->config.admission_timeout;
        start_relay_session(state_, std::move(stream_), std::move(request), peer_, hello_deadline);
    }

    // Reads and drops what the client is still sending, for a short while, so
    // that closing does not reset the connection before it has read the answer.
    net::awaitable<void> drain() {
        // Set once for the whole loop, so a client sending slowly cannot stretch it. A fast one is
        // stopped by the total, which is checked before each read: at most 1 MiB and just under 16
        // KiB more.
        stream_.next_layer().expires_after(std::chrono::seconds(1));
        char sink[16 * 1024];
        for (std::size_t total = 0; total < 1024 * 1024;) {
            auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), as_tuple);
            if (ec) break;
            total += n;
        }
    }

    // False when the write failed and the connection cannot be used further. A retry_after of 0
    // sends no such header.
    net::awaitable<bool> respond(int status, std::string body, unsigned version, bool keep, int retry_after = 0) {
        http::response<http::string_body> res{static_cast<http::status>(status), version};
        res.set(http::field::server, "tovrel-server");
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        if (retry_after > 0) res.set(http::field::retry_after, std::to_string(retry_after));
        res.keep_alive(keep);
        res.body() = std::move(body);
        // Needs the body in place, since it derives the Content-Length from it.
        res.prepare_payload();
        stream_.next_layer().expires_after(state_->config.http_idle_timeout);
        auto [ec, n] = co_await http::async_write(stream_, res, as_tuple);
        co_return !ec;
    }

    std::shared_ptr<SharedState> state_;
    net::any_io_executor executor_;
    TlsStream stream_;
    PeerAddress peer_;
    std::chrono::steady_clock::time_point deadline_;
    bool handed_off_ = false;
};

}  // namespace

void start_https_session(const std::shared_ptr<SharedState>& state, tcp::socket socket) {
    boost::system::error_code ignored;
    // Read before the socket is moved into the session. If the client is already gone, the error
    // is dropped and the address is an empty endpoint's.
    PeerAddress peer = peer_address(socket.remote_endpoint(ignored));
    auto session = std::make_shared<HttpsSession>(state, std::move(socket), std::move(peer));
    // Joins the set before the coroutine starts, because serve() takes it out at the end. When
    // add() returns false, nothing is started or sent.
    if (!state->connections.add(session)) return;
    state->log("connection from " + session->peer().shown);
    net::co_spawn(session->executor(), HttpsSession::run(session), LogFailure{state->log, "connection"});
}

}  // namespace tovrel
