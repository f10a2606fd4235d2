// tovrel-server end to end over TLS on loopback: the service endpoints, admission,
// pairing and forwarding, and the limits that protect it.
#include "bounded_wait.hpp"
#include "relay_burst.hpp"
#include "relay_test_client.hpp"
#include "server_program.hpp"
#include "server_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::RelayTestClient;
using test::WsMessage;

// Drives a running server as its clients do: HTTPS calls register devices and fetch tickets, and
// WebSocket clients hand in a ticket, pair and exchange messages. online() goes through admission
// and pair() through a whole request, reading each answer on the way, so a test body starts with
// nothing left to receive. Limits and timeouts go into config before start(). Ticket age, rate
// limits and request timeouts follow a clock that tests move by hand, while admission, idle and
// shutdown times are real. The last test runs the server as a separate program.
Json hello(const std::string& ticket) { return {{"type", "hello"}, {"ticket", ticket}}; }

// The next message, which must be text; its JSON.
Json next_json(RelayTestClient& c, std::chrono::milliseconds timeout = 5s * test::time_scale) {
    auto m = c.receive(timeout);
    // Throwing is what stops a test here, since ASSERT macros need a function that returns void;
    // gtest reports the exception, with the close reason, as the failure.
    if (!m) throw std::runtime_error("nothing received (" + c.close_reason() + ")");
    if (m->binary) throw std::runtime_error("binary received where text was expected");
    return Json::parse(m->data);
}

std::string next_binary(RelayTestClient& c) {
    auto m = c.receive(5s * test::time_scale);
    if (!m) throw std::runtime_error("nothing received (" + c.close_reason() + ")");
    // The text goes into the message, so an error sent by the relay in place of the binary can be
    // read in the test's output.
    if (!m->binary) throw std::runtime_error("text received where binary was expected: " + m->data);
    return m->data;
}

// True only when the whole wait goes by with nothing received. A message that does arrive is taken
// out of the queue and lost to later reads.
bool quiet(RelayTestClient& c, std::chrono::milliseconds wait = 200ms) { return !c.receive(wait).has_value(); }

// A plain TCP connection to loopback that sends what the test says and nothing else.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error; otherwise
        // SIGPIPE would end the whole test program. A partial write counts as a failure too.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send failed");
    }
    // Ends only the sending direction: the server reads end of stream while this socket stays open
    // until the destructor.
    void close_sending() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

class RelayServerTest : public test::InProcessServerTest {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>();
        // The server and the test share this clock, so time-based rules such as ticket age move
        // only when a test calls advance().
        config.clock = clock;
        config.threads = 2;
        config.measure_loops = test::loops_in_turn;  // both loops in use
        config.sweep_interval = 20ms;
        // A count of 0 switches a limit off; otherwise the many registrations from this one
        // address would soon be refused. Tests of the limits set their own values.
        config.register_per_address = {0, 60s};
        config.login_per_address = config.ticket_per_address = {0, 60s};
    }

    // Keeps the credentials beside the connection, so a test can admit the same device again. The
    // unique_ptr makes it movable but not copyable: one owner per connection.
    struct Device {
        test::DeviceCredentials creds;
        std::unique_ptr<RelayTestClient> ws;
        const std::string& id() const { return creds.device_id; }
        RelayTestClient& operator*() { return *ws; }
        RelayTestClient* operator->() { return ws.get(); }
    };

    std::unique_ptr<RelayTestClient> open_relay() {
        auto c = std::make_unique<RelayTestClient>(*context);
        c->connect(server->relay_url());
        return c;
    }

    // Registered, admitted and with its key sent: what a client does on start.
    Device online(const std::string& pub = "") {
        Device d;
        d.creds = test::register_device(*https);
        d.ws = admit(d.creds);
        // The default key is made from the ID, so device 123456789 sends PUB-123456789. pair()
        // expects exactly that form, so a device with another key does not fit it.
        d.ws->send_text(Json{{"type", "key"}, {"pub", pub.empty() ? "PUB-" + d.id() : pub}}.dump());
        return d;
    }

    // Can be called again for a device already online, since each call fetches a new ticket and
    // opens a new connection.
    std::unique_ptr<RelayTestClient> admit(const test::DeviceCredentials& creds) {
        auto ticket = test::fetch_ticket(*https, creds);
        tickets.push_back(ticket.ticket);
        auto c = open_relay();
        c->send_text(hello(ticket.ticket).dump());
        auto ready = next_json(*c);
        // Comparing whole objects also rejects extra fields. The parentheses keep the commas
        // inside the braces from being read as separate macro arguments.
        EXPECT_EQ(ready, (Json{{"type", "ready"}, {"device_id", creds.device_id}, {"packet", "free"}}));
        return c;
    }

    // a asks b, b accepts; the messages on the way are checked.
    void pair(Device& a, Device& b, const std::string& pin = "123456") {
        // Each side gets the other's key before the request or the answer itself: b before
        // incoming, a before accepted. A change of that order fails here. Afterwards a is the
        // viewer and b the sharing end.
        a->send_text(Json{{"type", "connect"}, {"target", b.id()}, {"pin", pin}}.dump());
        EXPECT_EQ(next_json(*b), (Json{{"type", "key"}, {"pub", "PUB-" + a.id()}}));
        EXPECT_EQ(next_json(*b), (Json{{"type", "incoming"}, {"from", a.id()}, {"pin", pin}}));
        b->send_text(R"({"type": "accept"})");
        EXPECT_EQ(next_json(*a), (Json{{"type", "key"}, {"pub", "PUB-" + b.id()}}));
        EXPECT_EQ(next_json(*a), (Json{{"type", "accepted"}}));
    }

    void connect(Device& from, const std::string& target, const std::string& pin = "123456") {
        from->send_text(Json{{"type", "connect"}, {"target", target}, {"pin", pin}}.dump());
    }

    test::HttpResult call(const std::string& path, const Json& body) {
        return https->post("/api/v1/" + path, body.dump());
    }

    // Bytes of binary messages the relay has handed on to their peers' connections.
    std::uint64_t forwarded() const {
        // The newline in front ties the match to the start of a line, past any comment line that
        // names the metric, and the space behind it leads straight to the value. A line ending in
        // 4096 gives 4096, since stoull stops at the first character that is no digit. A missing
        // metric counts as 0.
        const std::string text = server->metrics_text(), name = "\ntovrel_forwarded_bytes_total ";
        const auto at = text.find(name);
        return at == std::string::npos ? 0ull : std::stoull(text.substr(at + name.size()));
    }

    std::shared_ptr<ManualClock> clock;
    std::vector<std::string> tickets;
};

// ---- Device service -------------------------------------------------------------

TEST_F(RelayServerTest, ServiceEndpointsAnswerAsTheClientExpects) {
    start();
    auto reg = call("device/register.php", {{"name", "WORKSTATION"}, {"os", "linux"}});
    ASSERT_EQ(reg.status, 200) << reg.body;
    auto creds = Json::parse(reg.body);
    const std::string id = creds["device_id"], token = creds["token"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{8}")));
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));

    auto login = call("device/login.php", {{"device_id", id}, {"token", token}});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(Json::parse(login.body), (Json{{"ok", true}}));
    // An unknown pair is a plain "no", so the client registers again without retrying.
    for (const Json& wrong :
         {Json{{"device_id", id}, {"token", std::string(64, '0')}}, Json{{"device_id", "123456789"}, {"token", token}},
          Json{{"device_id", "not an id"}, {"token", token}}}) {
        auto r = call("device/login.php", wrong);
        EXPECT_EQ(r.status, 200) << wrong;
        EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}})) << wrong;
    }

    auto ticket = call("relay/wss-ticket.php", {{"device_id", id}, {"token", token}});
    ASSERT_EQ(ticket.status, 200);
    auto t = Json::parse(ticket.body);
    EXPECT_TRUE(std::regex_match(t["ticket"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(t["relay_url"], server->relay_url());
    EXPECT_EQ(server->relay_url(), "wss://127.0.0.1:" + std::to_string(server->port()) + "/relay");

    // The changed token keeps its length of 64 but cannot be the real one, since x is no hex
    // digit. Unlike login, this endpoint answers a wrong pair with 401.
    auto refused = call("relay/wss-ticket.php", {{"device_id", id}, {"token", token.substr(0, 63) + "x"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(Json::parse(refused.body).contains("error"));
}

TEST_F(RelayServerTest, PublicHostNamesTheRelay) {
    config.public_host = "relay.example.net:443";
    start();
    auto creds = test::register_device(*https);
    EXPECT_EQ(test::fetch_ticket(*https, creds).relay_url, "wss://relay.example.net:443/relay");
}

TEST_F(RelayServerTest, MalformedRequestsAreRefused) {
    start();
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
    };
    // At 50,000 bytes this stays under the size that brings 413 in the 100,000-byte case, so it
    // reaches the JSON parser, whose answer to the deep nesting has to be a plain 400.
    const std::string deep(50000, '[');
    // An unknown path gives 404 and a known one with the wrong method 405. Bodies of the wrong
    // shape give 400 and an oversized one 413; the last has the right shape and fails only as a
    // pair, hence 401.
    const Case cases[] = {
        {"POST", "/api/v1/device/nothing.php", R"({"name":"a","os":"b"})", 404},
        {"POST", "/api/v2/device/register.php", R"({"name":"a","os":"b"})", 404},
        {"POST", "/", "", 404},
        {"GET", "/relay", "", 404},
        {"GET", "/api/v1/device/register.php", "", 405},
        {"POST", "/api/v1/device/register.php", "", 400},
        {"POST", "/api/v1/device/register.php", "name=a&os=b", 400},
        {"POST", "/api/v1/device/register.php", R"(["a","b"])", 400},
        {"POST", "/api/v1/device/register.php", R"({"name":"a"})", 400},
        {"POST", "/api/v1/device/register.php", R"({"name":5,"os":"linux"})", 400},
        {"POST", "/api/v1/device/register.php", R"({"name":")" + std::string(300, 'a') + R"(","os":"x"})", 400},
        {"POST", "/api/v1/device/register.php", "{\"name\":\"\xff\xfe\",\"os\":\"x\"}", 400},
        {"POST", "/api/v1/device/register.php", deep, 400},
        {"POST", "/api/v1/device/register.php", std::string(100000, ' '), 413},
        {"POST", "/api/v1/device/login.php", R"({"device_id":"123456789"})", 400},
        {"POST", "/api/v1/relay/wss-ticket.php", R"({"device_id":123456789,"token":"x"})", 400},
        {"POST", "/api/v1/relay/wss-ticket.php", R"({"device_id":"1' OR '1'='1","token":"' OR ''='"})", 401},
    };
    for (const auto& c : cases) {
        auto r = https->request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
        // With exceptions off, a body that is not JSON becomes a discarded value, on which
        // contains() is false: a failed check that shows the body, not an exception.
        EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("error")) << r.body;
    }
    EXPECT_EQ(https->raw_exchange("NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
    // Still serving.
    EXPECT_NO_THROW(test::register_device(*https));
}

TEST_F(RelayServerTest, RegistrationIsLimitedPerAddress) {
    config.register_per_address = {3, 60s};
    start();
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(test::register_device(*https)) << i;
    auto r = call("device/register.php", {{"name", "n"}, {"os", "linux"}});
    EXPECT_EQ(r.status, 429);
    // Three calls in 60 s means one is regained every 20 s, so after this step exactly one
    // registration succeeds and the next is refused.
    clock->advance(20s);
    EXPECT_NO_THROW(test::register_device(*https));
    EXPECT_EQ(call("device/register.php", {{"name", "n"}, {"os", "linux"}}).status, 429);
}

TEST_F(RelayServerTest, LoginsAndTicketsAreLimitedPerAddressBeforeTheTokenIsChecked) {
    config.login_per_address = {2, 60s};
    config.ticket_per_address = {3, 60s};
    start();
    const auto creds = test::register_device(*https);
    const Json good = {{"device_id", creds.device_id}, {"token", creds.token}};
    const Json wrong = {{"device_id", creds.device_id}, {"token", std::string(64, '0')}};
    struct Case {
        const char* path;
        unsigned burst;
        std::chrono::seconds refill;
    };
    // refill is the time that gives back one call: 60 s / 2 = 30 s for logins, 60 s / 3 = 20 s for
    // tickets.
    for (const Case& c : {Case{"device/login.php", 2, 30s}, Case{"relay/wss-ticket.php", 3, 20s}}) {
        SCOPED_TRACE(c.path);
        // Starts with a wrong token and alternates, so failed calls are shown to use up the
        // allowance as good ones do.
        for (unsigned i = 0; i < c.burst; ++i) EXPECT_NE(call(c.path, i % 2 ? good : wrong).status, 429) << i;
        // Refused even with the right token: the limit comes before the costly check.
        for (const Json& body : {good, wrong}) {
            auto r = call(c.path, body);
            EXPECT_EQ(r.status, 429);
            EXPECT_TRUE(Json::parse(r.body).contains("error"));
        }
        clock->advance(c.refill);
        EXPECT_EQ(call(c.path, good).status, 200);
        EXPECT_EQ(call(c.path, good).status, 429);
    }
    // One line each time the address reaches a limit, not one per refused call.
    const auto lines = log.lines();
    // Four comes from two endpoints, each reaching its limit twice: after the first burst and
    // again after the refill.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("rate limit reached") != l.npos; }),
              4);
}

// ---- Admission ---------------------------------------------------------------------

TEST_F(RelayServerTest, AdmissionNeedsAFreshUnusedTicket) {
    start();
    auto creds = test::register_device(*https);
    auto first = test::fetch_ticket(*https, creds);
    auto ok = open_relay();
    ok->send_text(hello(first.ticket).dump());
    EXPECT_EQ(next_json(*ok), (Json{{"type", "ready"}, {"device_id", creds.device_id}, {"packet", "free"}}));

    auto expired = test::fetch_ticket(*https, creds);
    // One second past the 60 s a ticket lives. The first connection was admitted before this and
    // must not be affected.
    clock->advance(61s);
    struct Case {
        const char* what;
        std::optional<std::string> text;  // else a binary message
    };
    const Case cases[] = {
        {"ticket used twice", hello(first.ticket).dump()},
        {"ticket older than 60 s", hello(expired.ticket).dump()},
        {"made-up ticket", hello(std::string(64, 'a')).dump()},
        {"hello without ticket", R"({"type":"hello"})"},
        {"ticket not text", R"({"type":"hello","ticket":12})"},
        {"another message first", R"({"type":"key","pub":"x"})"},
        {"not JSON", "hello"},
        {"binary first", std::nullopt},
    };
    for (const auto& c : cases) {
        auto ws = open_relay();
        if (c.text)
            ws->send_text(*c.text);
        else
            ws->send_binary(std::string("\x46\x00\x01", 3));
        auto answer = next_json(*ws);
        // The error has to arrive before the close, or the client would not learn why it was
        // turned away.
        EXPECT_EQ(answer["type"], "error") << c.what;
        EXPECT_TRUE(answer["error"].is_string()) << c.what;
        EXPECT_TRUE(ws->wait_closed(3s)) << c.what;
    }
    // Neither the second use of its ticket nor the clock has disturbed the connection admitted
    // first.
    EXPECT_FALSE(ok->closed());
}

TEST_F(RelayServerTest, SilentConnectionsAreClosedAfterTheAdmissionTime) {
    // Real time, not the manual clock: the test never advances that one and still expects the
    // close.
    config.admission_timeout = 300ms;
    start();
    auto ws = open_relay();
    EXPECT_TRUE(ws->wait_closed(3s));
    // Nor may a TLS connection idle before any request.
    const auto t0 = std::chrono::steady_clock::now();
    https->raw_exchange("", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// ---- Pairing and forwarding ------------------------------------------------------------

TEST_F(RelayServerTest, SessionTrafficFlowsInOrderBetweenItsTwoDevicesOnly) {
    start();
    // c is paired with no one and acts as a witness: whatever reaches it has leaked out of the
    // session.
    auto a = online(), b = online(), c = online();
    pair(a, b, "482913");

    const std::string big(100 * 1000, 'z');
    const Json meta = {{"type", "file-meta"}, {"fid", "0123456789abcdef"}, {"name", "รายงาน.pdf"}, {"size", 100000}};
    a->send_binary("a1");
    a->send_text(meta.dump());
    a->send_binary(big);
    a->send_text(Json{{"type", "chat"}, {"text", "สวัสดี"}}.dump());
    a->send_binary("a3");
    b->send_binary("b1");
    // The sender claims to be 999999999; the relay has to put b's own ID in its place, as the
    // check on a's side shows.
    b->send_text(Json{{"type", "chat"}, {"text", "hi"}, {"from", "999999999"}}.dump());
    b->send_binary("b2");

    EXPECT_EQ(next_binary(*b), "a1");
    EXPECT_EQ(next_json(*b), meta);
    EXPECT_EQ(next_binary(*b), big);
    EXPECT_EQ(next_json(*b), (Json{{"type", "chat"}, {"from", a.id()}, {"text", "สวัสดี"}}));
    EXPECT_EQ(next_binary(*b), "a3");
    EXPECT_EQ(next_binary(*a), "b1");
    EXPECT_EQ(next_json(*a), (Json{{"type", "chat"}, {"from", b.id()}, {"text", "hi"}}));
    EXPECT_EQ(next_binary(*a), "b2");
    EXPECT_TRUE(quiet(*c));

    a->send_text(R"({"type": "end"})");
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
    // b has already received ended, so this message is sent for certain after the session is over
    // and must be dropped, not delivered to a.
    b->send_binary("after the end");
    EXPECT_TRUE(quiet(*a));
    EXPECT_TRUE(quiet(*c));
}

// The sharing end bursts while its viewer reads nothing: every message waits at the relay,
// big and small, binary and text, and then arrives unchanged and in order. The relay cannot
// know what a binary holds: the clipboard greeting behind the largest frame, and the chat
// line behind it, count as much as any frame.
TEST_F(RelayServerTest, ABurstFromTheSharingEndReachesAPausedViewerWhole) {
    start();
    auto a = online(), b = online();
    pair(a, b);  // b accepted: b shares, a views
    const auto burst = test::mixed_burst();
    a->pause_reading();
    // The counter covers the whole server, so the burst is measured as a difference from here.
    const auto before = forwarded();
    test::send_burst(*b, burst);
    // Polls until the counter has grown by the size of the burst or the time is up; the check
    // after the loop tells which.
    for (const auto until = std::chrono::steady_clock::now() + 10s * test::time_scale;
         forwarded() - before < test::binary_bytes(burst) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(forwarded() - before, test::binary_bytes(burst)) << "the relay did not take the whole burst";
    std::this_thread::sleep_for(100ms);  // the last of it queued for a
    a->resume_reading();
    test::expect_burst(*a, burst, b.id());
    EXPECT_TRUE(quiet(*a));
    EXPECT_FALSE(a->closed());
    EXPECT_FALSE(b->closed());
}

// The server writes a message that fits one TLS write as a frame of its own making; longer
// ones go through the WebSocket layer. Every length of frame header, both sides of that bound,
// with the server answering pings (its own control frames) while it writes.
TEST_F(RelayServerTest, MessagesOfEveryLengthArriveIntactWhileTheReceiverPings) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    // 262,144 bytes less a 10-byte header: 2 bytes plus the 8-byte length that frames above 65,535
    // bytes carry.
    const std::size_t direct = 256 * 1024 - 10;  // the longest message written as one frame
    // The header changes form between 125 and 126 and between 65,535 and 65,536, so sizes on both
    // sides of each step are sent.
    const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537, direct, direct + 1, 700'000};
    std::vector<std::string> sent;
    for (std::size_t size : sizes) {
        std::string m(size, '\0');
        // A step of 7 makes neighbouring bytes differ, so bytes moved or overwritten inside a
        // message show up, and the size varies the starting value. Byte 3 of the 127-byte message
        // is 3 * 7 + 127 = 148.
        for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7 + size);
        sent.push_back(std::move(m));
    }
    for (const auto& m : sent) {
        // b is the receiver: its pings make the server write pongs on the connection that carries
        // the frames.
        b->post_ping();
        a->post_binary(m);
    }
    const std::string thai_chat = Json{{"type", "chat"}, {"text", std::string(60, 'x') + "ภาษาไทย"}}.dump();
    a->send_text(thai_chat);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("message of " + std::to_string(sizes[i]) + " bytes");
        b->post_ping();
        EXPECT_EQ(next_binary(*b), sent[i]);
    }
    EXPECT_EQ(next_json(*b)["text"], std::string(60, 'x') + "ภาษาไทย");
}

// While a large frame comes in, the server waits for the bulk of it at once; a small message
// that comes alone after it (nothing behind it to push it through) must still be forwarded.
TEST_F(RelayServerTest, ASmallMessageAfterALargeFrameIsNotHeldBack) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    for (std::size_t size :
         {std::size_t(30'000), std::size_t(100'000), std::size_t(1'500'000), std::size_t(5'000'000)}) {
        SCOPED_TRACE("frame of " + std::to_string(size) + " bytes");
        const std::string frame(size, 'f');
        a->send_binary(frame);
        EXPECT_EQ(next_binary(*b), frame);
        std::this_thread::sleep_for(50ms);  // the frame is through; the next bytes come alone
        a->send_binary("small");
        EXPECT_EQ(next_binary(*b), "small");
        b->send_binary(frame);
        b->send_text(Json{{"type", "chat"}, {"text", "after"}}.dump());
        EXPECT_EQ(next_binary(*a), frame);
        EXPECT_EQ(next_json(*a), (Json{{"type", "chat"}, {"from", b.id()}, {"text", "after"}}));
    }
}

// A message may come in several frames, with pauses and a ping between them: between frames
// the sender owes nothing yet, so the server must not wait for more than it was sent.
TEST_F(RelayServerTest, AMessageSentInFramesArrivesWhole) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    const std::string parts[] = {std::string(40'000, 'a'), std::string(100'000, 'b'), "end"};
    a->send_fragment(parts[0], false);
    std::this_thread::sleep_for(30ms);
    // A control frame may come between the frames of a message without ending it.
    a->post_ping();
    std::this_thread::sleep_for(30ms);
    a->send_fragment(parts[1], false);
    std::this_thread::sleep_for(30ms);
    a->send_fragment(parts[2], true);
    a->send_text(Json{{"type", "chat"}, {"text", "after"}}.dump());
    // One message of 140,003 bytes: 40,000 + 100,000 + 3. The chat behind it shows that the final
    // frame did end it.
    EXPECT_EQ(next_binary(*b), parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(next_json(*b)["text"], "after");
}

TEST_F(RelayServerTest, RefusedOfflineAndBusyRequestsAreAnswered) {
    start();
    auto a = online(), b = online(), c = online();
    connect(a, b.id());
    EXPECT_EQ(next_json(*b)["type"], "key");
    EXPECT_EQ(next_json(*b)["type"], "incoming");
    // b has been asked but has not answered; that alone makes it busy for c.
    connect(c, b.id());
    EXPECT_EQ(next_json(*c), (Json{{"type", "error"}, {"error", "the device is busy"}}));
    b->send_text(R"({"type": "reject"})");
    EXPECT_EQ(next_json(*a), (Json{{"type", "rejected"}}));

    auto unknown = test::register_device(*https);  // registered but not online
    connect(a, unknown.device_id);
    EXPECT_EQ(next_json(*a), (Json{{"type", "offline"}}));
    connect(a, a.id());
    EXPECT_EQ(next_json(*a)["type"], "error");
    EXPECT_TRUE(quiet(*b));
}

TEST_F(RelayServerTest, ADisconnectEndsTheSession) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    a->abort();
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
}

TEST_F(RelayServerTest, ASecondConnectionReplacesTheFirst) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    // The same credentials with a new ticket. The session belonged to the old connection, so it
    // ends instead of moving over.
    auto again = admit(a.creds);
    EXPECT_TRUE(a->wait_closed(3s));
    EXPECT_EQ(a->close_reason(), "replaced by a newer connection");
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
    // The new connection is the device now.
    again->send_text(Json{{"type", "key"}, {"pub", "NEW"}}.dump());
    connect(b, a.id());
    EXPECT_EQ(next_json(*again), (Json{{"type", "key"}, {"pub", "PUB-" + b.id()}}));
    EXPECT_EQ(next_json(*again)["from"], b.id());
}

TEST_F(RelayServerTest, UnansweredRequestsTimeOut) {
    start();
    auto a = online(), b = online();
    connect(a, b.id());
    EXPECT_EQ(next_json(*b)["type"], "key");
    EXPECT_EQ(next_json(*b)["type"], "incoming");
    // Neither device sends anything after this, so the server has to notice the timeout by itself
    // and release both ends.
    clock->advance(60s);
    EXPECT_EQ(next_json(*a), (Json{{"type", "error"}, {"error", "no answer"}}));
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
}

TEST_F(RelayServerTest, RepeatedRefusalsMakeTheRequesterWait) {
    start();
    auto a = online(), b = online();
    auto refused = [&] {
        connect(a, b.id(), "000000");
        EXPECT_EQ(next_json(*b)["type"], "key");
        EXPECT_EQ(next_json(*b)["pin"], "000000");
        b->send_text(R"({"type": "reject"})");
        EXPECT_EQ(next_json(*a), (Json{{"type", "rejected"}}));
    };
    // Five refusals in a row bring no delay; the sixth request is the first to be held back.
    for (int i = 0; i < 5; ++i) refused();
    connect(a, b.id());
    EXPECT_EQ(next_json(*a), (Json{{"type", "error"}, {"error", "too many attempts; try again in 10 s"}}));
    EXPECT_TRUE(quiet(*b));
    clock->advance(10s);
    // The wait is over, so one more request gets through; its refusal doubles the next wait from
    // 10 s to 20 s.
    refused();
    connect(a, b.id());
    EXPECT_EQ(next_json(*a), (Json{{"type", "error"}, {"error", "too many attempts; try again in 20 s"}}));
    clock->advance(20s);
    pair(a, b);  // accepted: the count starts again
    a->send_text(R"({"type": "end"})");
    EXPECT_EQ(next_json(*b)["type"], "ended");
    // One refusal after the reset is not held against a: the next request reaches b at once.
    refused();
    connect(a, b.id());
    EXPECT_EQ(next_json(*b)["type"], "key");
}

// ---- Limits and hostile input -----------------------------------------------------------

TEST_F(RelayServerTest, AMessageOverSixteenMebibytesClosesTheConnection) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    const std::size_t limit = 16 * 1024 * 1024;
    // Exactly 16,777,216 bytes are still allowed; one more byte is not.
    a->send_binary(std::string(limit, 'x'));
    EXPECT_EQ(next_binary(*b).size(), limit);
    try {
        a->send_binary(std::string(limit + 1, 'x'));
    } catch (const std::exception&) {
        // the server may cut the connection before the whole message is written
    }
    EXPECT_TRUE(a->wait_closed(5s));
    // next_json throws on a binary message, so this also shows that the oversized one was not
    // passed on to b before the end.
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
}

// Whichever end reads too slowly: nothing the sharing end sends is left out to spare its viewer.
TEST_F(RelayServerTest, ADeviceFarBehindIsDisconnected) {
    start();
    const std::string mib(1024 * 1024, 's');
    for (const bool viewer_behind : {false, true}) {
        SCOPED_TRACE(viewer_behind ? "the viewer behind its sharing end" : "the sharing end behind its viewer");
        auto a = online(), b = online();
        pair(a, b);  // b shares, a views
        Device& slow = viewer_behind ? a : b;
        Device& fast = viewer_behind ? b : a;
        slow->pause_reading();
        // 120 MiB is well above the 64 MiB the relay queues, which leaves room for what the
        // sockets take in.
        for (int i = 0; i < 120; ++i) fast->post_binary(mib);
        // 64 MiB queued for the slow one (plus what the sockets hold) and it is cut off.
        EXPECT_TRUE(fast->receive_type("ended", 20s).has_value());
        slow->resume_reading();
        EXPECT_TRUE(slow->wait_closed(20s));
        EXPECT_FALSE(fast->closed());
    }
    EXPECT_EQ(log.count("ended: too far behind"), 2);
}

TEST_F(RelayServerTest, ADeviceThatStopsAnsweringPingsIsDropped) {
    config.idle_timeout = 400ms;
    start();
    auto a = online(), b = online();
    pair(a, b);
    b->pause_reading();
    a->send_binary("completes the read in progress; then b reads nothing, pings included");
    EXPECT_EQ(next_json(*a, 5s), (Json{{"type", "ended"}}));
    // a answered the pings all along and stays online.
    EXPECT_TRUE(quiet(*a, 600ms));
    EXPECT_FALSE(a->closed());
    EXPECT_TRUE(log.contains("ended: The socket was closed due to a timeout"));
}

TEST_F(RelayServerTest, HostileMessagesChangeNothing) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    const std::string junk[] = {
        "",
        "null",
        "[]",
        "\"text\"",
        std::string(1000000, '['),
        R"({"type":["chat"]})",
        R"({"type":"ready"})",
        R"({"type":"incoming","from":"1"})",
        R"({"type":"chat","text":{"deep":[[[[]]]]}})",
        R"({"type":"connect","target":{"x":1},"pin":"1"})",
        R"({"type":"key"})",
        R"({"type":"hello","ticket":"x"})",
    };
    for (const auto& j : junk) a->send_text(j);
    // By now the bad connect in the list has ended the session, so this chat must not reach b; the
    // quiet check below would fail if it did.
    a->send_text(R"({"type":"chat","text":"still here"})");
    // The chat without a text goes through bare; the bad connect ends the session with an error.
    auto first = next_json(*b);
    EXPECT_EQ(first, (Json{{"type", "chat"}, {"from", a.id()}}));
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
    EXPECT_EQ(next_json(*a), (Json{{"type", "error"}, {"error", "bad connect message"}}));
    EXPECT_TRUE(quiet(*b));
    // Pairing anew also shows that the key message without a pub left the old key in place, since
    // pair() expects PUB- and a's ID.
    pair(a, b);
    a->send_text(R"({"type":"chat","text":"alive"})");
    EXPECT_EQ(next_json(*b)["text"], "alive");
}

TEST_F(RelayServerTest, TheLogNeverShowsTokensTicketsOrPins) {
    start();
    auto a = online(), b = online();
    pair(a, b, "271828");
    a->send_text(R"({"type": "end"})");
    // Waits until the relay has handled the end, so the log covers a whole session.
    next_json(*b);
    auto lines = log.lines();
    // Without this a log that recorded nothing would pass.
    ASSERT_GT(lines.size(), 5u);
    std::vector<std::string> secrets = {a.creds.token, b.creds.token, "271828"};
    secrets.insert(secrets.end(), tickets.begin(), tickets.end());
    for (const auto& line : lines)
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(RelayServerTest, StopClosesEveryConnection) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    EXPECT_EQ(server->devices_online(), 2u);
    server->stop();
    EXPECT_TRUE(a->wait_closed(5s));
    EXPECT_TRUE(b->wait_closed(5s));
    EXPECT_EQ(a->close_reason(), "server shutting down");
    const auto t0 = std::chrono::steady_clock::now();
    server->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// A stop that comes while a frame is being written lets the frame finish and then says why.
TEST_F(RelayServerTest, StopWaitsForTheWriteInProgress) {
    start();
    auto a = online(), b = online();
    pair(a, b);
    b->pause_reading();
    // Satisfies the read b already has open; the large frame after it then finds nobody reading.
    a->send_binary("completes the read in progress");
    a->send_binary(std::string(4 * 1024 * 1024, 'w'));  // far more than the sockets hold
    // The stop comes once the relay has handed the frame on to b's connection.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         forwarded() < 4u * 1024 * 1024 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(forwarded(), 4u * 1024 * 1024) << "the relay never forwarded the frame";
    std::this_thread::sleep_for(100ms);
    server->stop();
    std::this_thread::sleep_for(200ms);
    // stop() has returned with the frame still unwritten; reading again lets the server finish it.
    b->resume_reading();
    auto first = b->receive(5s);
    auto big = b->receive(5s);
    ASSERT_TRUE(first && big);
    EXPECT_EQ(big->data.size(), 4u * 1024 * 1024);
    EXPECT_TRUE(b->wait_closed(5s));
    EXPECT_EQ(b->close_reason(), "server shutting down");
}

TEST_F(RelayServerTest, StopEndsWhateverTheClientsAreDoing) {
    config.shutdown_grace = 1s;
    config.sweep_interval = 1ms;  // a sweep is due whenever the stop comes
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        {
            auto a = online(), b = online();
            pair(a, b);
            // b stops reading with megabytes on their way to it.
            b->pause_reading();
            a->send_binary("completes the read in progress");
            for (int i = 0; i < 8; ++i) a->post_binary(std::string(1024 * 1024, 'm'));
            auto no_hello = open_relay();
            // Connected over TCP only: the server waits for a handshake that never begins.
            RawConnection no_tls(server->port());
            RawConnection mid_handshake(server->port());
            mid_handshake.send("\x16\x03\x01\x02");  // the start of a TLS record, no more
            RawConnection half_closed(server->port());
            // Like the one above, but the server sees end of stream in mid-record.
            half_closed.send("\x16\x03\x01");
            half_closed.close_sending();
            // A kept-alive HTTPS connection after a request.
            test::register_device(*https);

            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(stop_within(10s)) << "the server's threads were still running 10 s after stop()";
            // b does not resume reading, so a stop that waited for it would run past this bound.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
            EXPECT_TRUE(a->wait_closed(1s));
            EXPECT_TRUE(no_hello->wait_closed(1s));
        }
        // The clients of this round are gone with the inner scope. What is left goes in order of
        // use: the HTTPS client before the context it was built on, then the server, so the next
        // start() begins afresh.
        https.reset();
        context.reset();
        server.reset();
    }
}

// ---- The program ---------------------------------------------------------------------

TEST_F(RelayServerTest, TheProgramServesUntilSigterm) {
    const auto exe = test::server_program_path();
    EXPECT_EQ(std::system((exe.string() + " --help > /dev/null").c_str()), 0);
    // std::system returns a wait status, not the exit code: an exit with 2 comes back as 512 on
    // Linux, from which WEXITSTATUS takes the 2.
    EXPECT_EQ(WEXITSTATUS(std::system((exe.string() + " --listen nowhere 2> /dev/null").c_str())), 2);

    test::ServerProgram program(test::server_command(test::certificates().server, config.db_file),
                                dir.path() / "server.log");
    const std::uint16_t port = program.port();
    // start() is not called here, so the test builds the context and client that the helpers need,
    // against the port the program reports.
    context = std::make_unique<test::ClientContext>(test::certificates().ca_file, 1);
    https = std::make_unique<test::HttpsClient>(*context, "127.0.0.1", port);
    auto creds = test::register_device(*https);
    auto ticket = test::fetch_ticket(*https, creds);
    EXPECT_EQ(ticket.relay_url, "wss://127.0.0.1:" + std::to_string(port) + "/relay");
    RelayTestClient ws(*context);
    ws.connect(ticket.relay_url);
    ws.send_text(hello(ticket.ticket).dump());
    EXPECT_EQ(next_json(ws)["type"], "ready");

    kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ws.wait_closed(5s));
    std::optional<int> status;
    // 200 tries of 25 ms make the 5 s. The assignment inside the condition keeps the first status
    // that appears and ends the loop with it.
    for (int i = 0; i < 200 && !(status = program.try_wait()); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(status) << "tovrel-server did not stop on SIGTERM within 5 s";
    EXPECT_EQ(*status, 0) << "exit status (-1: ended by a signal)";
}

}  // namespace
}  // namespace tovrel
