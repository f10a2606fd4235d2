#include "server/https/https_session.hpp"

#include "server/base/unavailable.hpp"

#include "core/wire/service_endpoints.hpp"
#include "server/base/error_json.hpp"
#include "server/base/peer_address.hpp"
#include "server/page/page_answer.hpp"
#include "server/relay/relay_session.hpp"
#include "server/store/store_call.hpp"

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel {
namespace {

std::string_view path_of(std::string_view target) {
    if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
    return target;
}

// A request the parser refused, as opposed to a connection that closed or timed out.
bool is_malformed(const boost::system::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class HttpsSession : public Connection, public std::enable_shared_from_this<HttpsSession> {
public:
    HttpsSession(std::shared_ptr<SharedState> state, tcp::socket socket, PeerAddress peer,
                 std::unique_ptr<ConnectionSlot> slot)
        : state_(std::move(state)),
          executor_(socket.get_executor()),
          tls_(state_->certificates.current()),
          stream_(std::move(socket), *tls_),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          accepted_(std::chrono::steady_clock::now()) {}

    net::any_io_executor executor() const { return executor_; }
    const PeerAddress& peer() const { return peer_; }

    void shut_down() override {
        net::post(executor_, [self = shared_from_this()] {
            if (boost::system::error_code ignored; !self->handed_off_) self->stream_.next_layer().close(ignored);
        });
    }

    // Takes `self` by value so the coroutine keeps the session alive.
    static net::awaitable<void> run(std::shared_ptr<HttpsSession> self) { co_await self->serve(); }

private:
    using Request = http::request<http::string_body>;

    // The TLS handshake, then requests until one is a relay upgrade, the client is done or a
    // limit is reached; then a TLS close.
    net::awaitable<void> serve() {
        struct Done {
            HttpsSession* s;
            ~Done() {
                if (!s->handed_off_) s->state_->connections.remove(s);
            }
        } done{this};
        if (!co_await handshake()) co_return;
        beast::flat_buffer buffer;
        for (unsigned requests = 0;;) {
            std::optional<Request> request = co_await read_request(buffer, requests);
            if (!request) break;
            const bool first_request = requests++ == 0;
            if (websocket::is_upgrade(*request) && path_of(request->target()) == endpoints::relay) {
                hand_off(std::move(*request), first_request);
                co_return;
            }
            if (!co_await answer(*request, requests)) break;
        }
        stream_.expires_after(std::chrono::seconds(2));
        co_await stream_.async_shutdown(as_tuple);
    }

    net::awaitable<bool> handshake() {
        const ServerConfig& config = state_->config;
        stream_.expires_at(accepted_ + std::min(config.tls_handshake_timeout, config.admission_timeout));
        auto [ec] = co_await stream_.async_handshake(as_tuple);
        if (ec == beast::error::timeout) closed_by(LimitHit::tls_handshake_time, "no TLS handshake in time");
        co_return !ec;
    }

    // The next request within its limits and its time; nothing when the connection is to
    // end (a malformed request is answered first).
    net::awaitable<std::optional<Request>> read_request(beast::flat_buffer& buffer, unsigned requests_so_far) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8 * 1024);
        parser.body_limit(64 * 1024);
        const LimitHit deadline_kind = arm_read_deadline(requests_so_far);
        auto [ec, n] = co_await http::async_read(stream_, buffer, parser, as_tuple);
        if (!ec) co_return parser.release();
        if (ec == beast::error::timeout && deadline_kind != LimitHit::count_)
            closed_by(deadline_kind, deadline_kind == LimitHit::first_request_time ? "no request in time"
                                                                                   : "not authenticated in time");
        if (is_malformed(ec)) {
            const bool too_big = ec == http::error::body_limit || ec == http::error::header_limit;
            if (co_await respond(too_big ? 413 : 400, service_error("malformed request"), 11, false)) co_await drain();
        }
        co_return std::nullopt;
    }

    // The service's answer to `request`, the `requests`th on this connection; false when the
    // connection is to end.
    net::awaitable<bool> answer(const Request& request, unsigned requests) {
        if (auto page = page_answer(request.method_string(), path_of(request.target()),
                                    request[http::field::if_none_match], state_->api.relay_url())) {
            const bool keep = keep_after(request, requests, false);
            co_return co_await respond_page(std::move(*page), request.version(), keep) && keep;
        }
        ApiResponse response = co_await call_service(request);
        const bool keep = keep_after(request, requests, response.authenticated);
        const bool written = co_await respond(response.status, std::move(response.body), request.version(), keep,
                                              response.retry_after);
        if (!written) co_return false;
        co_return keep;
    }

    // Whether the connection stays open after answering `request`, the `requests`th. The
    // browser client's files prove nothing either, so they count like any request.
    bool keep_after(const Request& request, unsigned requests, bool authenticates) {
        authenticated_ = authenticated_ || authenticates;
        // A connection that proves nothing gets a few requests, then room for others.
        if (request.keep_alive() && !authenticated_ && requests >= state_->config.unauthenticated_requests) {
            closed_by(LimitHit::unauthenticated_requests,
                      std::to_string(requests) + " requests without authenticating");
            return false;
        }
        return request.keep_alive();
    }

    // The time the next request may take to arrive, and the limit that is hit when it does
    // not (count_: only idleness, which is no limit worth counting).
    LimitHit arm_read_deadline(unsigned requests_so_far) {
        const ServerConfig& config = state_->config;
        auto& tcp_layer = stream_;
        if (requests_so_far == 0) {
            tcp_layer.expires_at(accepted_ + std::min(config.first_request_timeout, config.admission_timeout));
            return LimitHit::first_request_time;
        }
        const auto idle_end = std::chrono::steady_clock::now() + config.http_idle_timeout;
        if (authenticated_) {
            tcp_layer.expires_at(idle_end);
            return LimitHit::count_;
        }
        const auto unauthenticated_end = accepted_ + config.unauthenticated_time;
        tcp_layer.expires_at(std::min(idle_end, unauthenticated_end));
        return unauthenticated_end <= idle_end ? LimitHit::unauthenticated_time : LimitHit::count_;
    }

    void closed_by(LimitHit limit, const std::string& why) {
        state_->metrics->hit(limit);
        state_->log("connection from " + peer_.shown + " closed: " + why);
    }

    // On the store workers when there are any: a slow database holds this request only.
    net::awaitable<ApiResponse> call_service(const Request& request) {
        Unavailability cause{};
        std::string why;
        auto handle = [state = state_, method = std::string(request.method_string()),
                       target = std::string(request.target()), body = request.body(),
                       group = peer_.group] { return state->api.handle(method, target, body, group); };
        try {
            co_return co_await call_store(state_->workers, std::move(handle));
        } catch (const WorkersBusy& x) {
            cause = Unavailability::pool_full;
            why = x.what();
        } catch (const RegistryUnavailable& x) {
            cause = Unavailability::registry;
            why = x.what();
        } catch (const Unavailable& x) {
            cause = Unavailability::cluster;
            why = x.what();
        } catch (const std::exception& x) {
            state_->log(std::string("service call failed: ") + x.what());
            co_return ApiResponse{500, service_error("internal error"), 0};
        }
        state_->log("service call failed: " + why);
        state_->metrics->unavailable(cause);
        if (cause == Unavailability::registry)
            co_return ApiResponse{503, service_error("the device database is unavailable; try again later"), 5};
        co_return ApiResponse{503, service_error("the service is unavailable; try again later"), 1};
    }

    // The relay session owns the stream from here on and joins the connection set itself.
    void hand_off(Request request, bool first_request) {
        handed_off_ = true;
        state_->connections.remove(this);
        stream_.expires_never();
        // After earlier requests on a kept connection, hello gets the full time from the upgrade on.
        const auto hello_deadline = (first_request ? accepted_ : std::chrono::steady_clock::now()) +
                                    state_->config.admission_timeout;
        start_relay_session(state_, std::move(stream_), std::move(request), peer_, hello_deadline, std::move(slot_));
    }

    // Reads and drops what the client is still sending, for a short while, so
    // that closing does not reset the connection before it has read the answer.
    net::awaitable<void> drain() {
        stream_.expires_after(std::chrono::seconds(1));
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
        stream_.expires_after(state_->config.http_idle_timeout);
        auto [ec, n] = co_await http::async_write(stream_, res, as_tuple);
        co_return !ec;
    }

    net::awaitable<bool> respond_page(PageAnswer page, unsigned version, bool keep) {
        http::response<http::span_body<const char>> res{static_cast<http::status>(page.status), version};
        res.set(http::field::server, "tovrel-server");
        if (page.status == 200) res.set(http::field::content_type, page.content_type);
        for (const auto& [name, value] : page.headers) res.set(name, value);
        res.keep_alive(keep);
        res.body() = {page.body.data(), page.body.size()};
        if (page.status == 200) res.content_length(page.content_length);
        stream_.expires_after(state_->config.http_idle_timeout);
        auto [ec, n] = co_await http::async_write(stream_, res, as_tuple);
        co_return !ec;
    }

    std::shared_ptr<SharedState> state_;
    net::any_io_executor executor_;
    // The certificate in use when the connection came; a reload does not change it. (The
    // SSL object holds its context too, so a relay session taking the stream needs no copy.)
    std::shared_ptr<ssl::context> tls_;
    TlsStream stream_;
    PeerAddress peer_;
    std::unique_ptr<ConnectionSlot> slot_;
    const std::chrono::steady_clock::time_point accepted_;
    bool authenticated_ = false;
    bool handed_off_ = false;
};

}  // namespace

void start_https_session(const std::shared_ptr<SharedState>& state, tcp::socket socket, PeerAddress peer,
                         std::unique_ptr<ConnectionSlot> slot) {
    auto session = std::make_shared<HttpsSession>(state, std::move(socket), std::move(peer), std::move(slot));
    if (!state->connections.add(session)) return;
    state->log("connection from " + session->peer().shown);
    net::co_spawn(session->executor(), HttpsSession::run(session), LogFailure{state->log, "connection"});
}

}  // namespace tovrel
