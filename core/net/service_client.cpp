#include "core/net/service_client.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/net/tls_client.hpp"
#include "core/wire/service_endpoints.hpp"
#include "core/wire/version.hpp"

#ifndef TOVREL_SERVICE_HOST
#error "TOVREL_SERVICE_HOST must name the device service host"
#endif

namespace tovrel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Endpoint {
    std::string name;
    std::string port = "443";
};

// "name", "name:port", "[v6]" or "[v6]:port".
Endpoint split_host(const std::string& host) {
    Endpoint ep;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) throw ServiceError("bad service host: " + host);
        ep.name = host.substr(1, close - 1);
        rest = std::string_view(host).substr(close + 1);
    } else {
        const auto colon = host.find(':');
        ep.name = host.substr(0, colon);
        if (colon != std::string::npos) rest = std::string_view(host).substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) throw ServiceError("bad service host: " + host);
        ep.port = std::string(rest.substr(1));
    }
    if (ep.name.empty()) throw ServiceError("bad service host: " + host);
    return ep;
}

http::request<http::string_body> service_request(const std::string& host, const std::string& target, const Json& data) {
    const bool post = truthy(&data);
    http::request<http::string_body> req{post ? http::verb::post : http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, client_user_agent);
    if (post) req.body() = write_json(data);
    req.prepare_payload();
    return req;
}

// One request and its answer on a connection and an event loop of their own: name
// lookup, connect, TLS handshake, send, receive, each step started by the one before.
// The first step that fails ends the exchange, and so does the time running out.
class Exchange {
public:
    // Throws boost::system::system_error when the server name cannot be set.
    explicit Exchange(const std::string& server_name) : ctx_(tls_client_context()), stream_(ioc_, ctx_) {
        expect_server_name(stream_, server_name);
    }

    // False when `limit` ran out first; whatever was still in flight is aborted then and
    // its handlers have run before this returns.
    bool run(const Endpoint& ep, http::request<http::string_body>& request, std::chrono::milliseconds limit) {
        request_ = &request;
        resolver_.async_resolve(ep.name, ep.port,
                                [this](beast::error_code ec, const tcp::resolver::results_type& found) {
                                    if (ok("name lookup", ec)) connect(found);
                                });
        ioc_.run_for(limit);
        if (done_ || failure_) return true;
        expired_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
        resolver_.cancel();
        ioc_.restart();
        ioc_.run();
        return false;
    }

    // "<step> failed: <why>", with the certificate check's verdict when it failed; "" when
    // every step worked.
    std::string failure() {
        if (!failure_) return {};
        std::string what = std::string(stage_) + " failed: " + failure_.message();
        const long verify = SSL_get_verify_result(stream_.native_handle());
        if (verify != X509_V_OK) what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return what;
    }

    const http::response<http::string_body>& answer() const { return parser_.get(); }

private:
    void connect(const tcp::resolver::results_type& found) {
        beast::get_lowest_layer(stream_).async_connect(found, [this](beast::error_code ec, const tcp::endpoint&) {
            if (!ok("connect", ec)) return;
            beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ec);
            handshake();
        });
    }
    void handshake() {
        stream_.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
            if (ok("TLS handshake", ec)) send();
        });
    }
    void send() {
        http::async_write(stream_, *request_, [this](beast::error_code ec, std::size_t) {
            if (ok("send", ec)) receive();
        });
    }
    void receive() {
        http::async_read(stream_, buffer_, parser_, [this](beast::error_code ec, std::size_t) {
            if (ok("receive", ec)) done_ = true;
        });
    }

    // False (and the first failure noted) when a step failed or the time is up: no next step.
    bool ok(const char* where, beast::error_code ec) {
        if (!ec && expired_) ec = asio::error::timed_out;
        if (ec && !failure_) {
            stage_ = where;
            failure_ = ec;
        }
        return !ec;
    }

    ssl::context ctx_;
    asio::io_context ioc_;
    tcp::resolver resolver_{ioc_};
    beast::ssl_stream<beast::tcp_stream> stream_;
    http::request<http::string_body>* request_ = nullptr;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    bool done_ = false;
    bool expired_ = false;
    beast::error_code failure_;
    const char* stage_ = "";
};

// The parsed answer of a 2xx status; anything else fails the attempt.
Json answer_of(const http::response<http::string_body>& res, const std::string& url) {
    const int status = static_cast<int>(res.result_int());  // three digits, as parsed
    if (status < 200 || status >= 300)
        throw ServiceError("device service answered HTTP " + std::to_string(status) + ": " + url, status);
    try {
        // The reader rejects ill-formed UTF-8 and deep nesting as well as bad JSON.
        return read_json(res.body());
    } catch (const std::invalid_argument& e) {
        throw ServiceError(std::string("device service answer is not JSON (") + e.what() + "): " + url, status);
    }
}

}  // namespace

std::string default_service_host() { return TOVREL_SERVICE_HOST; }

void check_service_host(const std::string& host) {
    const auto refuse = [&] {
        return std::invalid_argument("bad service host '" + host.substr(0, 80) + "': expected HOST[:PORT]");
    };
    if (host.size() > 300) throw refuse();
    for (const unsigned char c : host)
        if (c <= ' ' || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#') throw refuse();
    Endpoint ep;
    try {
        ep = split_host(host);
    } catch (const ServiceError&) {
        throw refuse();
    }
    if (ep.port.size() > 5 || ep.port.find_first_not_of("0123456789") != std::string::npos) throw refuse();
    const int port = std::stoi(ep.port);
    if (port < 1 || port > 65535) throw refuse();
}

ServiceClient::ServiceClient(ServiceConfig config) : config_(std::move(config)) {
    if (!config_.sleep) config_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Json ServiceClient::api(std::string_view path, const Json& data, int retries) const {
    const int attempts = retries > 0 ? retries : std::max(1, config_.profile.attempts);
    if (truthy(&data)) write_json(data);  // refuse unwritable data before any attempt
    ServiceError last("no attempt made");
    for (int i = 1; i <= attempts; ++i) {
        try {
            return attempt(path, data);
        } catch (const ServiceError& e) {
            last = e;
        } catch (const std::exception& e) {
            last = ServiceError(e.what());
        }
        config_.sleep(config_.profile.step * i);
    }
    throw last;
}

// One request on a fresh TLS connection; the profile's time-out bounds all of it.
Json ServiceClient::attempt(std::string_view path, const Json& data) const {
    const Endpoint ep = split_host(config_.host);
    const std::string target = std::string(endpoints::api_base) + "/" + std::string(path);
    const std::string url = "https://" + config_.host + target;
    auto request = service_request(config_.host, target, data);

    std::optional<Exchange> exchange;
    try {
        exchange.emplace(ep.name);
    } catch (const boost::system::system_error&) {
        throw ServiceError("TLS set-up failed for " + url);
    }
    if (!exchange->run(ep, request, config_.profile.timeout))
        throw ServiceError("device service did not answer within " + std::to_string(config_.profile.timeout.count()) +
                           " ms: " + url);
    if (const std::string failure = exchange->failure(); !failure.empty()) throw ServiceError(failure + ": " + url);
    return answer_of(exchange->answer(), url);
}

}  // namespace tovrel
