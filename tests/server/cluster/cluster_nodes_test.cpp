// Three real tovrel-server nodes sharing one redis-server and one device database, as
// behind a TCP load balancer: the test picks the node each device connects to.
#include "metrics_scrape.hpp"
#include "postgres_instance.hpp"
#include "redis_instance.hpp"
#include "relay_burst.hpp"
#include "relay_test_client.hpp"
#include "server/app/server.hpp"
#include "server_program.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::RelayTestClient;

constexpr const char* pin_guard_text = "ลองใส่ PIN ผิดหลายครั้ง กรุณารอสักครู่แล้วลองใหม่";
// A node's lease (5 s) plus a sweep (1 s), with room for a busy machine.
constexpr auto lease_and_sweep = 12s;

Json next_json(RelayTestClient& c, std::chrono::milliseconds timeout = 5s) {
    auto m = c.receive(timeout);
    if (!m)
        throw std::runtime_error("no message within " + std::to_string(timeout.count()) + " ms (" + c.close_reason() +
                                 ")");
    if (m->binary) throw std::runtime_error("binary received where text was expected");
    return Json::parse(m->data);
}

std::string next_binary(RelayTestClient& c) {
    auto m = c.receive(5s);
    if (!m) throw std::runtime_error("no binary message within 5 s (" + c.close_reason() + ")");
    if (!m->binary) throw std::runtime_error("text received where binary was expected: " + m->data);
    return m->data;
}

class ClusterNodesTest : public ::testing::Test {
protected:
    struct Node {
        int port = 0;
        std::unique_ptr<test::ServerProgram> process;
        std::unique_ptr<test::HttpsClient> https;
    };

    void SetUp() override {
        context = std::make_unique<test::ClientContext>(test::certificates().ca_file, 1);
        for (int i = 0; i < 3; ++i) start_node(i);
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].process) std::printf("--- node %zu ---\n%s", i, nodes[i].process->output().c_str());
    }

    void start_node(int i, const std::vector<std::string>& extra = {}) {
        if (nodes.size() <= static_cast<std::size_t>(i)) nodes.resize(i + 1);
        Node& n = nodes[i];
        n.https.reset();
        n.process.reset();
        std::vector<std::string> argv = test::server_command(test::certificates().server, dir.path() / "devices.db");
        for (std::string a : {"--threads", "2", "--register-per-minute", "0", "--cluster"}) argv.push_back(a);
        argv.insert(argv.end(), {redis.url(), "--node-id", "node-" + std::to_string(i)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto log = dir.path() / ("node-" + std::to_string(i) + "-" + std::to_string(++starts) + ".log");
        try {
            n.process = std::make_unique<test::ServerProgram>(argv, log);
        } catch (const std::exception& e) {
            throw std::runtime_error("node " + std::to_string(i) + ": " + e.what());
        }
        n.port = n.process->port();
        n.https = std::make_unique<test::HttpsClient>(*context, "127.0.0.1", n.port);
    }

    std::string relay_of(int node) const { return "wss://127.0.0.1:" + std::to_string(nodes[node].port) + "/relay"; }

    struct Device {
        test::DeviceCredentials creds;
        std::unique_ptr<RelayTestClient> ws;
        const std::string& id() const { return creds.device_id; }
        RelayTestClient* operator->() { return ws.get(); }
        RelayTestClient& operator*() { return *ws; }
    };

    // Connected to `node` with a ticket from `ticket_node`; ready checked.
    std::unique_ptr<RelayTestClient> admit(const test::DeviceCredentials& creds, int node, int ticket_node) {
        auto ticket = test::fetch_ticket(*nodes[ticket_node].https, creds);
        auto c = std::make_unique<RelayTestClient>(*context);
        c->connect(relay_of(node));
        c->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        EXPECT_EQ(next_json(*c), (Json{{"type", "ready"}, {"device_id", creds.device_id}, {"packet", "free"}}));
        return c;
    }

    // Registered (on node 0), online on `node` with its key sent.
    Device online(int node) {
        Device d;
        d.creds = test::register_device(*nodes[0].https);
        d.ws = admit(d.creds, node, (node + 1) % 3);
        send_key(d);
        return d;
    }
    void send_key(Device& d) { d->send_text(Json{{"type", "key"}, {"pub", "PUB-" + d.id()}}.dump()); }

    void connect(Device& from, const std::string& target, const std::string& pin = "123456") {
        from->send_text(Json{{"type", "connect"}, {"target", target}, {"pin", pin}}.dump());
    }

    void pair(Device& a, Device& b, const std::string& pin = "123456") {
        connect(a, b.id(), pin);
        EXPECT_EQ(next_json(*b), (Json{{"type", "key"}, {"pub", "PUB-" + a.id()}}));
        EXPECT_EQ(next_json(*b), (Json{{"type", "incoming"}, {"from", a.id()}, {"pin", pin}}));
        b->send_text(R"({"type":"accept"})");
        EXPECT_EQ(next_json(*a), (Json{{"type", "key"}, {"pub", "PUB-" + b.id()}}));
        EXPECT_EQ(next_json(*a), (Json{{"type", "accepted"}}));
    }

    // The next text message of `type`, skipping others, within `limit`.
    Json wait_for(RelayTestClient& c, std::string_view type, std::chrono::milliseconds limit) {
        auto m = c.receive_type(type, limit);
        if (!m)
            throw std::runtime_error("no " + std::string(type) + " within " + std::to_string(limit.count()) + " ms");
        return Json::parse(*m);
    }

    test::TempDir dir;
    test::RedisInstance redis;
    int starts = 0;
    std::unique_ptr<test::ClientContext> context;
    std::vector<Node> nodes;
};

TEST_F(ClusterNodesTest, ASessionAcrossNodesKeepsEveryMessageInOrder) {
    auto a = online(0), b = online(1);
    pair(a, b);  // b accepted: b shares its screen, a views

    // Screen frames with chat between them, input back, and a file from the viewer.
    for (int i = 0; i < 20; ++i) {
        b->send_binary("frame-" + std::to_string(i));
        b->send_text(Json{{"type", "chat"}, {"text", "line " + std::to_string(i)}, {"from", "999999999"}}.dump());
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(next_binary(*a), "frame-" + std::to_string(i));
        EXPECT_EQ(next_json(*a), (Json{{"type", "chat"}, {"from", b.id()}, {"text", "line " + std::to_string(i)}}));
    }
    a->send_text(R"({"type":"file-meta","fid":"00ff","name":"a.txt","size":3})");
    const std::string chunk = std::string("F\x10", 2) + std::string(64 * 1024, 'x');
    a->send_binary(chunk);
    for (int i = 0; i < 50; ++i) a->send_binary("input-" + std::to_string(i));
    EXPECT_EQ(next_json(*b)["fid"], "00ff");
    EXPECT_EQ(next_binary(*b), chunk);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(next_binary(*b), "input-" + std::to_string(i));

    a->send_text(R"({"type":"end"})");
    EXPECT_EQ(next_json(*b), (Json{{"type", "ended"}}));
    b->send_binary("after the end");
    b->send_text(R"({"type":"chat","text":"late"})");
    EXPECT_FALSE(a->receive(300ms).has_value());
}

// The PIN proof between the two ends of a waiting request on two nodes, both ways; the
// target answers the moment the request arrives, as a client does.
TEST_F(ClusterNodesTest, ThePinProofCrossesNodesWhileTheRequestWaits) {
    auto a = online(0), b = online(1), c = online(2);
    connect(a, b.id(), "cpace:OPENING");
    EXPECT_EQ(next_json(*b), (Json{{"type", "key"}, {"pub", "PUB-" + a.id()}}));
    EXPECT_EQ(next_json(*b), (Json{{"type", "incoming"}, {"from", a.id()}, {"pin", "cpace:OPENING"}}));
    const Json share = {{"type", "pake"}, {"y", "Y"}, {"pub", "PUB-" + b.id()}};
    b->send_text(share.dump());
    EXPECT_EQ(next_json(*a), share);
    a->send_text(R"({"type":"pake","mac":"TA"})");
    EXPECT_EQ(next_json(*b), (Json{{"type", "pake"}, {"mac", "TA"}}));
    c->send_text(R"({"type":"pake","mac":"TC"})");  // no part of the request
    b->send_text(R"({"type":"pake","mac":"TB"})");
    EXPECT_EQ(next_json(*a), (Json{{"type", "pake"}, {"mac", "TB"}}));
    b->send_text(R"({"type":"accept"})");
    EXPECT_EQ(next_json(*a), (Json{{"type", "key"}, {"pub", "PUB-" + b.id()}}));
    EXPECT_EQ(next_json(*a), (Json{{"type", "accepted"}}));
    EXPECT_FALSE(b->receive(300ms).has_value());
}

// A sharing end's burst while its viewer on another node reads nothing: through Redis and the
// other node's subscription, every message arrives unchanged and in order, the clipboard
// greeting behind the largest frame and the chat lines between them included.
TEST_F(ClusterNodesTest, ABurstFromTheSharingEndReachesAPausedViewerOnAnotherNodeWhole) {
    auto a = online(0), b = online(1);
    pair(a, b);  // b shares, a views
    const auto burst = test::mixed_burst();
    a->pause_reading();
    test::send_burst(*b, burst);
    std::this_thread::sleep_for(500ms);  // most of it waits at node 0 by then
    a->resume_reading();
    test::expect_burst(*a, burst, b.id());
    EXPECT_FALSE(a->receive(300ms).has_value());
    EXPECT_FALSE(a->closed());
    EXPECT_FALSE(b->closed());
}

// When a node's queue for other nodes has no room for a message (Redis stalls for a moment),
// the session it belongs to ends, both ends told, instead of going on without it: the viewer
// gets what was sent up to there, in order, then ended; the devices can pair again at once.
TEST_F(ClusterNodesTest, AFullQueueForAnotherNodeEndsTheSessionInsteadOfLosingMessages) {
    start_node(1, {"--memory-budget", "8"});  // room for 1 MiB of devices' messages to other nodes
    auto a = online(0), b = online(1);
    pair(a, b);  // b shares, a views
    const auto piece = [](int i) {
        std::string bytes = "piece " + std::to_string(i) + ":";
        bytes.resize(128 * 1024, static_cast<char>('a' + i % 26));
        return bytes;
    };
    constexpr int pieces = 32;  // 4 MiB

    // Within Redis's time-out, so that nothing is lost to a failed publish.
    redis.pause();
    for (int i = 0; i < pieces; ++i) b->post_binary(piece(i));
    const auto told = b->receive(700ms);
    redis.resume();
    ASSERT_TRUE(told.has_value()) << "the sharing end was not told while the queue was full";
    EXPECT_EQ(Json::parse(told->data), (Json{{"type", "ended"}}));
    b->send_binary("after the end");

    int next = 0;
    for (;;) {
        const auto m = a->receive(5s);
        ASSERT_TRUE(m.has_value()) << "the viewer was not told the session ended (" << next << " pieces came)";
        if (!m->binary) {
            EXPECT_EQ(Json::parse(m->data), (Json{{"type", "ended"}}));
            break;
        }
        ASSERT_TRUE(m->data == piece(next)) << "piece " << next << " left out or changed: " << m->data.substr(0, 12);
        ++next;
    }
    EXPECT_GT(next, 0) << "none of the pieces that found room came";
    EXPECT_LT(next, pieces);
    EXPECT_FALSE(a->receive(300ms).has_value()) << "the viewer heard more after the end";
    EXPECT_FALSE(b->receive(10ms).has_value()) << "the sharing end heard more after its end";

    pair(a, b);
    b->send_binary("a new session");
    EXPECT_EQ(next_binary(*a), "a new session");
}

// The nodes of a real deployment share their devices through PostgreSQL: a device registered
// on one node logs in and gets its ticket on another, and a session crosses them.
TEST_F(ClusterNodesTest, NodesSharingAPostgresRegistryServeEachOthersDevices) {
    if (!test::PostgresInstance::programs())
        GTEST_SKIP() << "PostgreSQL's server programs (initdb, postgres) are not installed";
    test::PostgresInstance postgres;
    const std::string registry = postgres.create_database("devices");
    for (int i = 0; i < 3; ++i) start_node(i, {"--registry", registry});

    auto a = online(2), b = online(1);  // registered on node 0, tickets from nodes 0 and 2
    pair(a, b);
    b->send_binary("frame");
    EXPECT_EQ(next_binary(*a), "frame");
    EXPECT_EQ(postgres.query("devices", "SELECT count(*) FROM devices"),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(ClusterNodesTest, TicketsAndThePinGuardHoldAcrossNodes) {
    // A ticket from node 0 opens node 1 once, and node 2 never.
    auto creds = test::register_device(*nodes[0].https);
    auto ticket = test::fetch_ticket(*nodes[0].https, creds);
    for (int node : {1, 2}) {
        RelayTestClient c(*context);
        c.connect(relay_of(node));
        c.send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        const Json answer = next_json(c);
        if (node == 1)
            EXPECT_EQ(answer["type"], "ready");
        else
            EXPECT_EQ(answer, (Json{{"type", "error"}, {"error", "invalid or expired ticket"}}));
    }

    // Wrong PINs through different nodes add up for the target.
    auto target = online(0);
    std::vector<Device> guessers;
    for (int i = 0; i < 6; ++i) guessers.push_back(online(1 + i % 2));
    for (int i = 0; i < 5; ++i) {
        connect(guessers[i], target.id(), "00000" + std::to_string(i));
        EXPECT_EQ(next_json(*target)["type"], "key");
        EXPECT_EQ(next_json(*target)["type"], "incoming");
        target->send_text(R"({"type":"reject","reason":"pin"})");
        EXPECT_EQ(next_json(*guessers[i]), (Json{{"type", "rejected"}}));
    }
    connect(guessers[5], target.id());
    EXPECT_EQ(next_json(*guessers[5]), (Json{{"type", "error"}, {"error", pin_guard_text}}));
    EXPECT_FALSE(target->receive(300ms).has_value());
}

TEST_F(ClusterNodesTest, PerAddressLimitsAreSharedByTheNodes) {
    for (int i = 0; i < 3; ++i) start_node(i, {"--ticket-per-minute", "4"});
    auto creds = test::register_device(*nodes[0].https);
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i)
        statuses.push_back(nodes[i % 3]
                               .https
                               ->post("/api/v1/relay/wss-ticket.php",
                                      Json{{"device_id", creds.device_id}, {"token", creds.token}}.dump())
                               .status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429, 429}));
}

TEST_F(ClusterNodesTest, ADeviceConnectingOnAnotherNodeReplacesItsOldConnection) {
    auto a = online(0), b = online(1);
    pair(a, b);
    auto old = std::move(a.ws);
    a.ws = admit(a.creds, 2, 1);
    EXPECT_TRUE(old->wait_closed(5s));
    EXPECT_EQ(old->close_reason(), "replaced by a newer connection");
    EXPECT_EQ(wait_for(*b, "ended", 5s), (Json{{"type", "ended"}}));
    send_key(a);
    pair(a, b);
    b->send_binary("frame");
    EXPECT_EQ(next_binary(*a), "frame");
}

TEST_F(ClusterNodesTest, AKilledNodesSessionsEndAndItsDevicesComeBackThroughAnother) {
    auto a = online(0), b = online(1);
    pair(a, b);
    ::kill(nodes[0].process->pid(), SIGKILL);
    EXPECT_EQ(wait_for(*b, "ended", lease_and_sweep), (Json{{"type", "ended"}}));
    EXPECT_TRUE(a->wait_closed(5s));

    // a reconnects as a client does, through another node.
    a.ws = admit(a.creds, 2, 2);
    send_key(a);
    pair(b, a);
    a->send_binary("frame after the failover");
    EXPECT_EQ(next_binary(*b), "frame after the failover");
}

TEST_F(ClusterNodesTest, RedisRestartedEndsSessionsCleanlyAndTheNodesRecover) {
    auto a = online(0), b = online(1);
    pair(a, b);
    redis.stop();
    // While Redis is down the service answers 503 at once, and nothing hangs.
    const auto before = std::chrono::steady_clock::now();
    auto down = nodes[2].https->post("/api/v1/relay/wss-ticket.php",
                                     Json{{"device_id", a.id()}, {"token", a.creds.token}}.dump());
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    redis.start();  // empty, on the same port

    EXPECT_EQ(wait_for(*a, "ended", lease_and_sweep), (Json{{"type", "ended"}}));
    EXPECT_EQ(wait_for(*b, "ended", lease_and_sweep), (Json{{"type", "ended"}}));
    // Both devices are online again with their keys, without reconnecting: once both nodes
    // have registered them again, a request goes through.
    bool paired = false;
    for (auto until = std::chrono::steady_clock::now() + lease_and_sweep;
         !paired && std::chrono::steady_clock::now() < until;) {
        connect(a, b.id());
        // An earlier attempt that reached b is withdrawn by this one: b then gets ended first.
        std::vector<std::string> at_b;
        while (auto m = b->receive(1s)) {
            at_b.push_back(Json::parse(m->data)["type"]);
            if (at_b.back() == "incoming") break;
        }
        if (at_b.empty() || at_b.back() != "incoming") {
            while (a->receive(200ms)) {
            }  // offline, or nothing while its node was still registering it
            continue;
        }
        ASSERT_GE(at_b.size(), 2u);
        EXPECT_EQ(at_b[at_b.size() - 2], "key");
        b->send_text(R"({"type":"accept"})");
        EXPECT_EQ(next_json(*a)["type"], "key");
        EXPECT_EQ(next_json(*a)["type"], "accepted");
        paired = true;
    }
    EXPECT_TRUE(paired) << "no pairing within " << lease_and_sweep.count() << " s of the restart";
    b->send_binary("frame after the restart");
    EXPECT_EQ(next_binary(*a), "frame after the restart");
    auto c = online(2);  // tickets and registrations work again
    EXPECT_FALSE(c->closed());
}

// Messages in flight while Redis is down are lost: every session and request they may belong
// to ends cleanly, across nodes or within one, and what went only through one node arrives.
TEST_F(ClusterNodesTest, MessagesInFlightWhileRedisIsDownEndTheirSessionsCleanly) {
    auto a = online(0), b = online(1);  // a session across nodes: a's input goes to b
    auto c = online(2), d = online(2);  // one within node 2: c's input goes to d
    auto e = online(0), f = online(1);  // a request across nodes, not yet answered
    pair(a, b);
    pair(c, d);
    connect(e, f.id());
    EXPECT_EQ(next_json(*f)["type"], "key");
    EXPECT_EQ(next_json(*f)["type"], "incoming");

    redis.stop();
    for (int i = 0; i < 20; ++i) {
        a->send_binary("across " + std::to_string(i));
        c->send_binary("within " + std::to_string(i));
    }
    redis.start();  // empty, on the same port

    // Each hears its end once; what came before it arrives in order, none twice, and across
    // nodes only what was in flight may be missing, at its end.
    const auto end_of = [&](Device& dev, const std::string& prefix, int all) {
        int next = 0;
        for (const auto until = std::chrono::steady_clock::now() + lease_and_sweep;;) {
            const auto m = dev->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), 0ms)));
            if (!m) throw std::runtime_error("no end within " + std::to_string(lease_and_sweep.count()) + " s");
            if (!m->binary) {
                EXPECT_TRUE(all < 0 || next == all) << "frames of " << prefix << " lost within one node";
                EXPECT_FALSE(dev->receive(300ms).has_value()) << "more after the end";
                return Json::parse(m->data);
            }
            EXPECT_EQ(m->data, prefix + std::to_string(next++));
        }
    };
    const Json ended = {{"type", "ended"}};
    EXPECT_EQ(end_of(a, "", 0), ended);
    EXPECT_EQ(end_of(b, "across ", -1), ended);
    EXPECT_EQ(end_of(c, "", 0), ended);
    EXPECT_EQ(end_of(d, "within ", 20), ended);
    EXPECT_EQ(end_of(e, "", 0), (Json{{"type", "error"}, {"error", "no answer"}}));
    EXPECT_EQ(end_of(f, "", 0), ended);
}

// Redis may drop a node's subscription and keep its data (a subscriber over its output
// buffer, a network blip): what was published meanwhile never came, so the sessions across
// nodes end cleanly, those within one node go on, and the devices can pair again.
TEST_F(ClusterNodesTest, ADroppedSubscriptionEndsTheSessionsAcrossNodesOnly) {
    auto a = online(0), b = online(1);
    auto c = online(2), d = online(2);
    pair(a, b);
    pair(c, d);
    ASSERT_TRUE(redis.command("CLIENT KILL TYPE pubsub").starts_with(":")) << "Redis did not drop the subscriptions";

    EXPECT_EQ(wait_for(*a, "ended", 5s), (Json{{"type", "ended"}}));
    EXPECT_EQ(wait_for(*b, "ended", 5s), (Json{{"type", "ended"}}));
    d->send_binary("within node 2");
    EXPECT_EQ(next_binary(*c), "within node 2");
    EXPECT_FALSE(c->receive(300ms).has_value()) << "a session within one node ended too";
    EXPECT_FALSE(d->receive(10ms).has_value()) << "a session within one node ended too";

    // Both nodes tell Redis the sessions ended (each once, the second finding nothing); then a
    // request goes through as usual.
    EXPECT_FALSE(a->receive(1500ms).has_value()) << "a heard more than its end";
    EXPECT_FALSE(b->receive(10ms).has_value()) << "b heard more than its end";
    pair(a, b);
    b->send_binary("frame after the gap");
    EXPECT_EQ(next_binary(*a), "frame after the gap");
}

TEST_F(ClusterNodesTest, AHungRedisHoldsOnlyTheControlMessagesWaitingForIt) {
    start_node(0, {"--threads", "1"});  // every connection on the one thread a waiting call would hold
    auto a = online(0), b = online(0);
    pair(a, b);
    std::vector<Device> askers;
    for (int i = 0; i < 3; ++i) askers.push_back(online(0));

    redis.pause();
    for (auto& c : askers) connect(c, "123456789");
    for (int i = 0; i < 10; ++i) {
        const std::string frame = "frame " + std::to_string(i);
        b->send_binary(frame);
        const auto got = a->receive(1500ms);
        ASSERT_TRUE(got && got->binary) << "frame " << i << " not forwarded within 1.5 s while Redis hangs";
        EXPECT_EQ(got->data, frame);
    }
    redis.resume();
    // Each request is answered or refused with a clean close; none hangs.
    for (auto& c : askers) {
        const auto answer = c->receive(lease_and_sweep);
        EXPECT_TRUE(answer || c->closed()) << "no answer within " << lease_and_sweep.count() << " s";
    }
}

// The store workers' queue filled from the relay side: with Redis frozen, control messages
// that need it wait at the workers; past the queue's room the next one and the next hello are
// turned away with "try again later" at once, the session already paired keeps forwarding,
// and after the thaw the turned-away device comes back and everything is served again.
TEST_F(ClusterNodesTest, AFullStoreQueueTurnsRelayCallsAwayCleanlyAndAllRecoverAfterTheThaw) {
    test::LogLines log;
    struct ShowLogOnFailure {
        const test::LogLines& log;
        ~ShowLogOnFailure() {
            if (::testing::Test::HasFailure())
                for (const auto& line : log.lines()) std::printf("in-process node: %s\n", line.c_str());
        }
    } show{log};  // after the node has stopped, its last lines included
    test::TestServer in_process;
    ServerConfig& config = in_process.config;
    config.cluster_url = redis.url();
    config.node_id = "node-in-process";
    config.threads = 1;  // every connection on the one thread a waiting call would hold
    config.store_threads = 1;
    config.store_queue = 2;
    config.register_per_address = config.login_per_address = config.ticket_per_address = {0, 60s};
    config.log = log.sink();
    Server& node = in_process.start();
    test::HttpsClient https(*context, "127.0.0.1", node.port());
    auto admitted = [&](const test::DeviceCredentials& creds) {
        auto c = std::make_unique<RelayTestClient>(*context);
        c->connect(node.relay_url());
        c->send_text(Json{{"type", "hello"}, {"ticket", test::fetch_ticket(https, creds).ticket}}.dump());
        EXPECT_EQ(next_json(*c)["type"], "ready");
        return c;
    };
    auto device = [&] {
        Device d;
        d.creds = test::register_device(https);
        d.ws = admitted(d.creds);
        return d;
    };
    Device a = device(), b = device();
    send_key(a);
    send_key(b);
    pair(a, b);
    std::vector<Device> askers;
    for (int i = 0; i < 5; ++i) askers.push_back(device());
    const auto late = test::register_device(https);
    const auto late_ticket = test::fetch_ticket(https, late);
    const std::string try_later = "the relay cannot serve you right now; try again later";

    RelayTestClient hello(*context);
    hello.connect(node.relay_url());  // before the freeze: only its hello comes while the queue is full

    redis.pause();
    // One key at the worker (it waits on Redis), two in the queue: the queue is full, and
    // the other two keys and a hello are turned away at once. The first three one at a
    // time: the worker takes a call a moment after it is queued.
    const auto metrics = [&](const char* name) { return test::series(node.metrics_text(), name); };
    for (long i = 0; i < 3; ++i) {
        send_key(askers[static_cast<std::size_t>(i)]);
        const long waiting = i;
        for (const auto until = std::chrono::steady_clock::now() + 3s;
             metrics("tovrel_store_calls_running") != 1 || metrics("tovrel_store_calls_waiting") != waiting;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "key " << i << " not at the store workers within 3 s";
            std::this_thread::sleep_for(5ms);
        }
    }
    for (std::size_t i = 3; i < askers.size(); ++i) send_key(askers[i]);
    hello.send_text(Json{{"type", "hello"}, {"ticket", late_ticket.ticket}}.dump());
    EXPECT_EQ(next_json(hello, 3s), (Json{{"type", "error"}, {"error", try_later}}));
    EXPECT_TRUE(hello.wait_closed(3s)) << "a hello turned away was not closed within 3 s";
    for (int i = 0; i < 5; ++i) {
        const std::string frame = "frame " + std::to_string(i);
        b->send_binary(frame);
        const auto got = a->receive(1500ms);
        ASSERT_TRUE(got && got->binary) << "frame " << i << " not forwarded within 1.5 s while the queue is full";
        EXPECT_EQ(got->data, frame);
    }
    const std::string busy = "too many calls waiting for the device database or the cluster";
    int turned_away = 0;
    for (std::size_t i = 0; i < askers.size(); ++i) {
        auto& d = askers[i];
        const auto m = d->receive(10ms);
        if (!m) continue;
        EXPECT_EQ(Json::parse(m->data), (Json{{"type", "error"}, {"error", try_later}})) << "asker " << i;
        EXPECT_TRUE(d->wait_closed(3s)) << "asker " << i << " turned away but not closed within 3 s";
        EXPECT_EQ(d->close_reason(), busy) << "asker " << i;
        ++turned_away;
    }
    EXPECT_EQ(turned_away, 2) << "five keys for one worker and two places in its queue";
    redis.resume();  // within the node's lease: the paired session lives on

    // What waited is done within Redis's time-out each; then the keys that waited are recorded
    // and their devices served, or were refused with a clean close.
    for (const auto until = std::chrono::steady_clock::now() + 10s; metrics("tovrel_store_calls_waiting") > 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the store queue not drained within 10 s of the thaw";
        std::this_thread::sleep_for(10ms);
    }
    for (std::size_t i = 0; i < askers.size(); ++i) {
        auto& d = askers[i];
        if (d->closed()) {
            EXPECT_TRUE(d->close_reason() == busy || d->close_reason() == "relay state unavailable")
                << "asker " << i << ": " << d->close_reason();
            continue;
        }
        connect(d, "123456789");
        EXPECT_EQ(next_json(*d), (Json{{"type", "offline"}})) << "asker " << i;
    }
    Device back{late, admitted(late)};
    send_key(back);
    connect(back, "123456789");
    EXPECT_EQ(next_json(*back), (Json{{"type", "offline"}}));
    b->send_binary("frame after the thaw");
    EXPECT_EQ(next_binary(*a), "frame after the thaw");
    const std::string after = node.metrics_text();
    EXPECT_EQ(test::series(after, R"(tovrel_unavailable_total{cause="pool_full"})"), 3) << after;
    EXPECT_EQ(test::series(after, "tovrel_store_calls_waiting"), 0) << after;
}

TEST_F(ClusterNodesTest, MetricsShowTheQueueForOtherNodesAndRedisTrouble) {
    const int metrics_port = test::free_port();
    start_node(0, {"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port), "--memory-budget", "64"});
    auto metrics = [&] { return test::http_get(static_cast<std::uint16_t>(metrics_port), "/metrics"); };
    const auto creds = test::register_device(*nodes[0].https);
    const auto ticket = test::fetch_ticket(*nodes[0].https, creds);
    const std::string up = metrics();
    // Of a 64 MiB budget, devices' messages for other nodes find room up to 8 MiB waiting,
    // the rules' deliveries up to 16.
    EXPECT_EQ(test::series(up, "tovrel_publish_queue_limit_bytes"), 16 << 20) << up;
    EXPECT_EQ(test::series(up, "tovrel_publish_queue_bytes"), 0) << up;
    EXPECT_EQ(test::series(up, "tovrel_memory_budget_bytes"), 64 << 20) << up;

    redis.stop();
    const auto refused = nodes[0].https->post("/api/v1/relay/wss-ticket.php",
                                              Json{{"device_id", creds.device_id}, {"token", creds.token}}.dump());
    EXPECT_EQ(refused.status, 503) << refused.body;
    RelayTestClient late(*context);
    late.connect(relay_of(0));
    late.send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
    EXPECT_EQ(next_json(late),
              (Json{{"type", "error"}, {"error", "the relay cannot serve you right now; try again later"}}));
    EXPECT_TRUE(late.wait_closed(5s));

    const std::string down = metrics();
    EXPECT_EQ(test::series(down, R"(tovrel_unavailable_total{cause="cluster"})"), 2) << down;
    EXPECT_EQ(test::series(down, R"(tovrel_unavailable_total{cause="pool_full"})"), 0) << down;
    EXPECT_GE(test::series(down, R"(tovrel_redis_failures_total{kind="error"})") +
                  test::series(down, R"(tovrel_redis_failures_total{kind="timeout"})"),
              2)
        << down;
}

}  // namespace
}  // namespace tovrel
