// The device service as a client reaches it: raw HTTP requests (one or several on a kept
// connection) through the same parser limits as tovrel-server, and JSON bodies handed
// straight to ServiceApi. Every answer is a JSON object with a known status, and no
// token or ticket the service hands out ever appears in its log.
//
// Input: the first line names an endpoint under /api/v1/ and the rest is its body;
// "$ID" and "$TOKEN" in the body stand for the last device registered. The same bytes
// are also parsed as raw HTTP.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "server/base/clock.hpp"
#include "server/registry/sqlite_device_registry.hpp"
#include "server/service/service_api.hpp"
#include "server/service/ticket_book.hpp"

using namespace tovrel;
namespace http = boost::beast::http;

namespace {

// tovrel-server's limits on one request (server_http.cpp).
constexpr std::uint64_t header_limit = 8 * 1024;
constexpr std::uint64_t body_limit = 64 * 1024;

struct Service {
    ManualClock clock;
    SqliteDeviceRegistry registry{":memory:"};
    TicketBook tickets{clock};
    std::vector<std::string> log;
    std::vector<std::string> secrets;  // tokens and tickets handed out
    Registration last{"", ""};
    ServiceApi api{registry,
                   tickets,
                   clock,
                   RateLimit{3, std::chrono::seconds(60)},
                   "wss://localhost:8443/relay",
                   [this](std::string_view line) { log.emplace_back(line); }};

    void call(std::string_view method, std::string_view target, std::string_view body) {
        const ApiResponse r = api.handle(method, target, body, "127.0.0.1");
        FUZZ_CHECK(r.status == 200 || r.status == 400 || r.status == 401 || r.status == 404 || r.status == 405 ||
                   r.status == 429);
        FUZZ_CHECK((r.status == 429) == (r.retry_after > 0));
        const auto answer = nlohmann::json::parse(r.body, nullptr, false);
        FUZZ_CHECK(answer.is_object());
        FUZZ_CHECK((r.status == 200) != answer.contains("error"));
        if (r.status != 200) return;
        if (answer.contains("token")) {
            last = {answer.at("device_id").get<std::string>(), answer.at("token").get<std::string>()};
            FUZZ_CHECK(is_device_id(last.device_id));
            secrets.push_back(last.token);
        }
        if (answer.contains("ticket")) {
            secrets.push_back(answer.at("ticket").get<std::string>());
            FUZZ_CHECK(tickets.redeem(secrets.back()).has_value());
        }
        clock.advance(std::chrono::seconds(7));
    }

    void check_log() const {
        for (const auto& line : log)
            for (const auto& secret : secrets) FUZZ_CHECK(line.find(secret) == std::string::npos);
    }
};

std::string substituted(std::string body, const Registration& reg) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"$ID", reg.device_id}, {"$TOKEN", reg.token}})
        for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + value.size()))
            body.replace(at, mark.size(), value);
    return body;
}

// Requests one after another on one connection, as the server reads them.
void raw_http(Service& s, std::string_view bytes) {
    if (bytes.empty()) return;
    boost::beast::flat_buffer buffer;
    auto room = buffer.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
    for (int requests = 0; requests < 16 && buffer.size() > 0; ++requests) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        parser.eager(true);
        boost::system::error_code ec;
        while (!parser.is_done() && buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                if (used == 0) break;
                ec = {};
                continue;
            }
            if (ec) return;
        }
        if (!parser.is_done()) {
            parser.put_eof(ec);
            if (ec || !parser.is_done()) return;
        }
        const auto& req = parser.get();
        s.call(req.method_string(), req.target(), req.body());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Service s;
    const auto nl = input.find('\n');
    if (nl != std::string_view::npos) {
        const std::string endpoint(input.substr(0, nl));
        const std::string body(input.substr(nl + 1));
        s.call("POST", "/api/v1/device/register.php", R"({"name": "fuzz", "os": "linux"})");
        s.call("POST", "/api/v1/" + endpoint, substituted(body, s.last));
    }
    raw_http(s, input);
    s.check_log();
    return 0;
}
