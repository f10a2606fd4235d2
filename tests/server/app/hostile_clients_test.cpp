// tovrel-server against hostile clients on loopback, each answered by its limit, while an
// honest pair's session runs alongside: the process's memory before and after each, the
// honest session after each, and the counters /metrics shows for them.
#include "metrics_scrape.hpp"
#include "raw_tls_client.hpp"
#include "relay_test_client.hpp"
#include "server/base/peer_address.hpp"
#include "server_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::http_get;
using test::RawTlsClient;
using test::RelayTestClient;
using test::series;

#if defined(__SANITIZE_ADDRESS__)
// Read by an ordinary if in the main test, so the memory check there is compiled in both kinds of
// build and merely skipped under the sanitizer.
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

// Resident memory of this process in KiB, or -1 when no VmRSS line is found. The server runs
// inside the test process, so the figure covers the server and the test's own clients together.
// For "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops before
// the unit, giving 5120.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A WebSocket frame header from a client (masked) that declares `length` bytes.
std::string frame_header(std::uint64_t length) {
    // 0x82 is a final binary frame; 0xff is the mask bit plus the length code 127, which announces
    // a 64-bit length in the next eight bytes.
    std::string h = {'\x82', '\xff'};
    // Most significant byte first, as WebSocket requires: 16000000 is 0xF42400, so five zero bytes
    // and then F4 24 00.
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    // The four-byte masking key that ends a client's header, making it 14 bytes in all.
    return h + "\x01\x02\x03\x04";
}

// Fixture that sets small limits and short deadlines before the server starts, and holds the
// honest pair whose session must survive. SetUp() leaves the start to the test, so a test can
// still change config first.
class HostileClientsTest : public test::InProcessServerTest {
protected:
    // Used three times, and they must agree: as the server's budget, to size the flood that has to
    // exceed it, and in the bound on memory growth.
    static constexpr std::size_t budget_mib = 24;

    void SetUp() override {
        config.clock = clock;  // rate limits stand still: a flood cannot outwait them
        config.threads = 2;
        config.measure_loops = test::loops_in_turn;  // both loops in use
        // A burst of 0 does not stop online() from registering devices and fetching tickets, so
        // these two limits stay out of the way of the attacks.
        config.register_per_address = config.ticket_per_address = {0, 60s};
        // With the clock standing still no allowance comes back: exactly ten logins from an
        // address get through, however long the flood takes.
        config.login_per_address = {10, 60s};
        // 100 connections in all, 16 from one address. The client counts and expected refusals
        // below are worked out from these two numbers.
        config.connections = {100, 16};
        config.memory_budget_bytes = budget_mib << 20;
        // These deadlines run in real time although the clock above stands still. Those the
        // attacks run into are below the 3 s that closed_within() waits, so raising one means
        // raising that wait too.
        config.tls_handshake_timeout = 1s;
        config.first_request_timeout = 1500ms;
        config.admission_timeout = 2s;
        // Longer than first_request_timeout, so a client silent after TLS meets that limit first,
        // while one that has made a request lives on until this one.
        config.unauthenticated_time = 2s;
        config.metrics_host = "127.0.0.1";
    }

    // Takes a new device all the way to a relay connection with its key sent: register, ticket,
    // hello, ready, key. It throws on failure because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    std::unique_ptr<RelayTestClient> online(const std::string& key) {
        auto creds = test::register_device(*https);
        auto ticket = test::fetch_ticket(*https, creds);
        auto c = std::make_unique<RelayTestClient>(*context);
        c->connect(ticket.relay_url);
        c->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        if (!c->receive_type("ready")) throw std::runtime_error("no ready");
        c->send_text(Json{{"type", "key"}, {"pub", key}}.dump());
        // pair() finds the target's device id by the client's address, so clients passed to it
        // must come from here.
        ids[c.get()] = creds.device_id;
        return c;
    }

    // a asks b and b accepts.
    void pair(RelayTestClient& a, RelayTestClient& b) {
        // The target is looked up by b's address; the "accepted" awaited at the end means the
        // session stands before any test data is sent.
        a.send_text(Json{{"type", "connect"}, {"target", ids[&b]}, {"pin", "123456"}}.dump());
        ASSERT_TRUE(b.receive_type("incoming"));
        b.send_text(R"({"type":"accept"})");
        ASSERT_TRUE(a.receive_type("accepted"));
    }

    // One message each way through the honest session.
    void honest_round_trip() {
        // The number makes each ping different, so one left over from an earlier round can't pass
        // for this one.
        const std::string ping = "ping " + std::to_string(++round_trips);
        honest_a->send_binary(ping);
        auto at_b = honest_b->receive(3s);
        // ASSERT, not EXPECT, since at_b is dereferenced next. It leaves this function only; the
        // calling test goes on to its own checks.
        ASSERT_TRUE(at_b) << "the honest viewer got nothing: " << honest_b->close_reason();
        EXPECT_EQ(at_b->data, ping);
        honest_b->send_binary("pong");
        auto at_a = honest_a->receive(3s);
        ASSERT_TRUE(at_a) << "the honest sharer got nothing: " << honest_a->close_reason();
        EXPECT_EQ(at_a->data, "pong");
    }

    // Shared with the server through config; no test here moves it forward.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::map<const RelayTestClient*, std::string> ids;
    std::unique_ptr<RelayTestClient> honest_a, honest_b;
    int round_trips = 0;
};

// Hostile clients come from 127.0.0.2 and up, the honest pair from 127.0.0.1.
std::string hostile_source(int i) { return "127.0.0." + std::to_string(2 + i % 8); }

// Each client declares 16 MB but sends 8000 bytes, already over the 4096 allowed for a first
// message. Buffers sized by the declared length would come to 960 MB for the 60 clients. Spread
// over eight addresses they are at most 8 per address, so neither connection limit gets in first.
void huge_frames_before_hello(std::uint16_t port) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < 60; ++i) {
        auto c = std::make_unique<RawTlsClient>(port, hostile_source(i));
        ASSERT_TRUE(c->handshake()) << i;
        ASSERT_TRUE(c->upgrade("/relay")) << i;
        c->send(frame_header(16000000) + std::string(8000, 'x'));
        // Kept until the end so that all 60 connections exist at the same time.
        clients.push_back(std::move(c));
    }
    for (auto& c : clients) EXPECT_TRUE(c->closed_within(3s));
}

// Half of the clients send nothing and half stop inside the first record, so the deadline has to
// hold whether or not any bytes have come. Five per address stays below the limit of 16.
void stalled_tls_handshakes(std::uint16_t port) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawTlsClient>(port, hostile_source(i)));
        // The content type of a handshake record, a two-byte version and the first of two length
        // bytes: one byte short of a full record header.
        if (i % 2) clients.back()->send_plain("\x16\x03\x01\x02");  // a record begun, never ended
    }
    for (auto& c : clients) EXPECT_TRUE(c->closed_within(3s));
}

// The handshake is completed in time, so what must close these connections is the wait for a first
// request.
void silent_after_tls(std::uint16_t port) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawTlsClient>(port, hostile_source(i)));
        ASSERT_TRUE(clients.back()->handshake());
    }
    for (auto& c : clients) EXPECT_TRUE(c->closed_within(3s));
}

// Requests to an unknown endpoint are answered but don't authenticate. The fifth and sixth get 0,
// no HTTP status, because the connection ends after four.
void keep_alive_requests_without_authenticating(std::uint16_t port) {
    for (int i = 0; i < 10; ++i) {
        RawTlsClient c(port, hostile_source(i));
        ASSERT_TRUE(c.handshake());
        std::vector<int> statuses;
        for (int r = 0; r < 6; ++r) statuses.push_back(c.request("GET", "/no-such-endpoint", ""));
        EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 404, 0, 0}));
    }
}

// Two requests per client stay below the limit of four, and both are answered. What closes the
// connection is its total time without authenticating, which activity doesn't extend.
void slow_keep_alive_idlers(std::uint16_t port) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawTlsClient>(port, hostile_source(i)));
        ASSERT_TRUE(clients.back()->handshake());
        EXPECT_EQ(clients.back()->request("GET", "/no-such-endpoint", ""), 404);
    }
    std::this_thread::sleep_for(300ms);
    for (auto& c : clients) EXPECT_EQ(c->request("GET", "/no-such-endpoint", ""), 404);  // far within the idle time
    for (auto& c : clients) EXPECT_TRUE(c->closed_within(3s));
}

// Both reasons are added up, so closed_at_once() can count refusals without knowing which of the
// two limits its clients run into.
std::uint64_t refused_connections(const Server& server) {
    const std::string m = server.metrics_text();
    return series(m, R"(tovrel_refusals_total{reason="connections_total"})") +
           series(m, R"(tovrel_refusals_total{reason="connections_per_address"})");
}

// Opens `n` TCP connections from `source(i)` and says nothing: the refused ones are
// closed at once, the others only at their handshake deadline. How many were refused.
long closed_at_once(Server& server, int n, const std::function<std::string(int)>& source) {
    // Counters only grow and other connections are already open, so everything below is measured
    // as a difference from these two values.
    const auto refused_before = refused_connections(server);
    const auto open_before = series(server.metrics_text(), "tovrel_connections");
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<RawTlsClient>(server.port(), source(i)));
    // Until the server has taken every one (kept open or refused): a slow build takes longer.
    const auto accounted = [&] {
        // Kept plus refused: 40 clients from one address settle at 16 + 24 = 40.
        const auto open = series(server.metrics_text(), "tovrel_connections") - open_before;
        return open + long(refused_connections(server) - refused_before);
    };
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (accounted() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(accounted(), n) << "connections the server took";
    std::this_thread::sleep_for(50ms);  // a refused one is counted just before it is closed
    long closed = 0;
    for (auto& c : clients) closed += c->closed_now();  // all at one moment, well before the deadline
    // Compares both views of a refusal: what the clients saw on their sockets and what the server
    // counted.
    EXPECT_EQ(closed, long(refused_connections(server) - refused_before)) << "refused, and closed at once";
    return closed;
}

void many_connections_from_one_address(Server& server) {
    EXPECT_EQ(closed_at_once(server, 40, [](int) { return "127.0.0.20"; }), 24);
}

// Each address stays exactly at its own limit of 16, so the total is what refuses. 112 - 100 = 12
// is the least; connections already open, the honest pair's among them, add to it.
void many_connections_in_all(Server& server) {
    // 16 from each of seven addresses: 112, over the 100 in all (a few of which are taken).
    EXPECT_GE(closed_at_once(server, 112, [](int i) { return "127.0.1." + std::to_string(i % 7); }), 12);
}

// A wrong login is still answered with HTTP 200, so 200 here means let through to the login check
// and 429 means stopped by the rate limit.
void login_flood(std::uint16_t port) {
    const std::string wrong = R"({"device_id":"123456789","token":")" + std::string(64, '0') + "\"}";
    std::map<int, int> statuses;
    std::unique_ptr<RawTlsClient> c;
    for (int i = 0; i < 100; ++i) {
        if (i % 4 == 0) {  // four requests a connection are all an unauthenticated one gets
            c = std::make_unique<RawTlsClient>(port, "127.0.0.30");
            ASSERT_TRUE(c->handshake());
        }
        ++statuses[c->request("POST", "/api/v1/device/login.php", wrong)];
    }
    // Comparing the whole map also catches a request that got no answer, which would appear as a
    // third key.
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 10}, {429, 90}}));
}

// Runs the attacks one after another against a single server, with the honest session open
// throughout. Around each it compares a counter, the log and the process's memory, then sends a
// message both ways through that session.
TEST_F(HostileClientsTest, EachIsAnsweredByItsLimitAndTheHonestSessionGoesOn) {
    start();
    honest_a = online("honest-a");
    honest_b = online("honest-b");
    pair(*honest_a, *honest_b);
    honest_round_trip();

    const auto port = server->port();
    struct Case {
        const char* what;
        std::function<void()> attack;
        std::string counter;  // a series of /metrics that must grow
        const char* logged;   // in the log line of each
    };
    const Case cases[] = {
        {"60 frame headers of 16 MB before hello", [&] { huge_frames_before_hello(port); },
         R"(tovrel_limits_hit_total{limit="hello_size"})", "first message over 4096 bytes"},
        {"40 stalled TLS handshakes", [&] { stalled_tls_handshakes(port); },
         R"(tovrel_limits_hit_total{limit="tls_handshake_time"})", "no TLS handshake in time"},
        {"20 silent after TLS", [&] { silent_after_tls(port); },
         R"(tovrel_limits_hit_total{limit="first_request_time"})", "no request in time"},
        {"keep-alive requests without authenticating", [&] { keep_alive_requests_without_authenticating(port); },
         R"(tovrel_limits_hit_total{limit="unauthenticated_requests"})", "4 requests without authenticating"},
        {"slow keep-alive idlers", [&] { slow_keep_alive_idlers(port); },
         R"(tovrel_limits_hit_total{limit="unauthenticated_time"})", "not authenticated in time"},
        {"40 connections from one address", [&] { many_connections_from_one_address(*server); },
         R"(tovrel_refusals_total{reason="connections_per_address"})", "16 connections open from 127.0.0.20"},
        {"112 connections from seven addresses", [&] { many_connections_in_all(*server); },
         R"(tovrel_refusals_total{reason="connections_total"})", "the server holds 100 connections"},
        {"100 wrong logins", [&] { login_flood(port); }, R"(tovrel_refusals_total{reason="login_rate"})",
         "login requests from 127.0.0.30 refused: rate limit reached"},
        {"a device that never reads while its peer floods",
         [&] {
             // Both come through online() like the honest pair, so this attack is made by
             // authenticated devices that the earlier limits don't touch.
             auto reader = online("never-reads"), flooder = online("floods");
             pair(*flooder, *reader);
             reader->pause_reading();
             flooder->send_binary("completes the read in progress");
             const std::string mib(1024 * 1024, 'f');
             std::optional<std::string> ended;
             // At most 96 messages of 1 MiB, four times the budget, as socket buffers take some of
             // it before the server has to hold anything. The short wait for "ended" stops the
             // flood soon after the server acts.
             for (int i = 0; i < 4 * int(budget_mib) && !ended; ++i) {
                 flooder->send_binary(mib);
                 ended = flooder->receive_type("ended", 10ms);
             }
             if (!ended) ended = flooder->receive_type("ended", 5s);
             EXPECT_TRUE(ended) << "the flooder's peer was not disconnected";
             // The reader has to read again to notice that its connection was closed.
             reader->resume_reading();
             EXPECT_TRUE(reader->wait_closed(5s));
             // The device that fell behind is dropped, not the one that was sending.
             EXPECT_FALSE(flooder->closed());
         },
         R"(tovrel_limits_hit_total{limit="memory_budget"})", "memory budget: furthest behind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = server->metrics_text();
        const long lines_before = log.count(c.logged);
        const long rss_before = rss_kib();
        c.attack();
        const long rss_after = rss_kib();
        const std::string after = server->metrics_text();
        // Growth, not an exact figure: the cases share one server, and its counters carry over
        // from one to the next.
        EXPECT_GT(series(after, c.counter), series(before, c.counter)) << c.counter;
        EXPECT_GT(log.count(c.logged), lines_before) << c.logged;
        // Whatever the attack, what it can make the server hold is the budget and a fixed overhead
        // (not under AddressSanitizer, which keeps freed memory aside).
        if (!under_address_sanitizer) {
            // 24 + 32 = 56 MiB, or 57344 KiB, including what the test's own clients hold.
            EXPECT_LT(rss_after - rss_before, long(budget_mib + 32) * 1024) << "KiB grown";
        }
        honest_round_trip();
        EXPECT_FALSE(honest_a->closed());
        EXPECT_FALSE(honest_b->closed());
    }

    // One line per address over the login limit, not one per refused call.
    EXPECT_EQ(log.count("rate limit reached"), 1);
    // The server's log is printed on failure only, before the final checks on the metrics port.
    if (HasFailure()) {
        for (const auto& line : log.lines()) std::printf("server: %s\n", line.c_str());
    }
    // Fetched over HTTP from the metrics port, whereas the loop above read the same series
    // straight from the server object.
    const std::string metrics = http_get(server->metrics_port(), "/metrics");
    EXPECT_NE(metrics.find("HTTP/1.1 200"), std::string::npos) << metrics;
    // 100 logins less the burst of 10.
    EXPECT_EQ(series(metrics, R"(tovrel_refusals_total{reason="login_rate"})"), 90);
    // The flooded session has ended, so the honest one is left.
    EXPECT_EQ(series(metrics, "tovrel_sessions"), 1);
    EXPECT_GE(series(metrics, "tovrel_devices_online"), 2);
    // The short pings come nowhere near 1 MiB, so the flood's forwarded data must have been
    // counted.
    EXPECT_GT(series(metrics, "tovrel_forwarded_bytes_total"), 1 << 20);
    EXPECT_EQ(series(metrics, "tovrel_memory_budget_bytes"), long(budget_mib << 20));
    EXPECT_NE(http_get(server->metrics_port(), "/healthz").find("\r\n\r\nok\n"), std::string::npos);
    EXPECT_NE(http_get(server->metrics_port(), "/nothing").find("HTTP/1.1 404"), std::string::npos);
}

// SetUp() sets a metrics host, so it is cleared before start(); port 0 then means that nothing
// listens.
TEST_F(HostileClientsTest, MetricsAreOffUnlessAnAddressIsGiven) {
    config.metrics_host.clear();
    start();
    EXPECT_EQ(server->metrics_port(), 0);
}

// Per-address limits count an IPv6 client by its /64, an IPv4 one (mapped or not) by its address.
TEST(AddressGroup, IsTheIpv4AddressOrTheIpv6Slash64) {
    // The 1:2 and 1:3 rows differ in the last 16 bits of the prefix and must stay apart, while two
    // hosts within 1:2 fall together. "::1" has 64 zero bits in front, hence "::/64".
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
    };
    for (auto [address, group] : cases)
        EXPECT_EQ(address_group(boost::asio::ip::make_address(address)), group) << address;
    // The shown form keeps the port, with brackets to set it off from the address's colons; the
    // group drops it, so connections from different ports count together.
    const auto peer = peer_address({boost::asio::ip::make_address("2001:db8::5"), 443});
    EXPECT_EQ(peer.shown, "[2001:db8::5]:443");
    EXPECT_EQ(peer.group, "2001:db8::/64");
}

}  // namespace
}  // namespace tovrel
