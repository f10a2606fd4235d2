#include "core/net/service_client.hpp"

#include <algorithm>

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

    const bool post = truthy(&data);
    http::request<http::string_body> req{post ? http::verb::post : http::verb::get, target, 11};
    req.set(http::field::host, config_.host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, client_user_agent);
    if (post) req.body() = write_json(data);
    req.prepare_payload();

    ssl::context ctx = tls_client_context();
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    try {
        expect_server_name(stream, ep.name);
    } catch (const boost::system::system_error&) {
        throw ServiceError("TLS set-up failed for " + url);
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    bool done = false;
    bool expired = false;
    beast::error_code failure;
    const char* stage = "";
    // False (and the failure noted) when a step failed or the time is up: no next step.
    auto ok = [&](const char* where, beast::error_code ec) {
        if (!ec && expired) ec = asio::error::timed_out;
        if (ec && !failure) {
            stage = where;
            failure = ec;
        }
        return !ec;
    };

    resolver.async_resolve(ep.name, ep.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
        if (!ok("name lookup", ec)) return;
        beast::get_lowest_layer(stream).async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
            if (!ok("connect", ec)) return;
            beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ec);
            stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
                if (!ok("TLS handshake", ec)) return;
                http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                    if (!ok("send", ec)) return;
                    http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                        if (ok("receive", ec)) done = true;
                    });
                });
            });
        });
    });
    ioc.run_for(config_.profile.timeout);

    if (!done && !failure) {
        // Abort what is in flight and let its handlers finish before the locals they use go.
        expired = true;
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        resolver.cancel();
        ioc.restart();
        ioc.run();
        throw ServiceError("device service did not answer within " +
                           std::to_string(config_.profile.timeout.count()) + " ms: " + url);
    }
    if (failure) {
        std::string what = std::string(stage) + " failed: " + failure.message();
        const long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        throw ServiceError(what + ": " + url);
    }

    const auto& res = parser.get();
    const int status = res.result_int();
    if (status < 200 || status >= 300)
        throw ServiceError("device service answered HTTP " + std::to_string(status) + ": " + url, status);
    try {
        // The reader rejects ill-formed UTF-8 and deep nesting as well as bad JSON.
        return read_json(res.body());
    } catch (const std::invalid_argument& e) {
        throw ServiceError(std::string("device service answer is not JSON (") + e.what() + "): " + url, status);
    }
}

}  // namespace tovrel
