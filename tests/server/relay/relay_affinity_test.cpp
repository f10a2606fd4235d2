// Paired devices on a server with two event loops, each connection on the loop the listener
// gave it: what the two ends of a pair on two loops send each other crosses threads while
// messages flow both ways. Nothing is lost, duplicated or reordered on the way, a device
// serves its next session with a peer on either loop, and a stop in the middle ends everything.
#include "relay_test_client.hpp"
#include "server/app/server.hpp"
#include "server_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::RelayTestClient;

class RelayAffinityTest : public test::InProcessServerTest {
protected:
    RelayAffinityTest() {
        config.threads = 2;
        config.measure_loops = test::loops_in_turn;  // both loops in use
        config.register_per_address = {0, 60s};
        config.login_per_address = config.ticket_per_address = {0, 60s};
    }

    void start() { InProcessServerTest::start(2); }

    struct Device {
        test::DeviceCredentials creds;
        std::unique_ptr<RelayTestClient> ws;
        const std::string& id() const { return creds.device_id; }
        RelayTestClient* operator->() { return ws.get(); }
    };

    // Registered, admitted and with its key sent. Devices come online one after another, so
    // the listener puts them on the two loops in turn.
    Device online() {
        Device d;
        d.creds = test::register_device(*https);
        const auto ticket = test::fetch_ticket(*https, d.creds);
        d.ws = std::make_unique<RelayTestClient>(*context);
        d.ws->connect(server->relay_url());
        d.ws->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        EXPECT_EQ(next_json(*d.ws)["type"], "ready");
        d.ws->send_text(Json{{"type", "key"}, {"pub", "PUB-" + d.id()}}.dump());
        return d;
    }

    // `viewer` asks `sharer`, which accepts: the sharer is the later device when it came online later.
    void pair(Device& viewer, Device& sharer) {
        viewer->send_text(Json{{"type", "connect"}, {"target", sharer.id()}, {"pin", "123456"}}.dump());
        EXPECT_TRUE(sharer->receive_type("incoming").has_value());
        sharer->send_text(R"({"type": "accept"})");
        EXPECT_TRUE(viewer->receive_type("accepted").has_value());
    }

    // Three sessions, each sharer online after its viewer.
    std::vector<std::pair<Device, Device>> three_pairs() {
        std::vector<std::pair<Device, Device>> pairs;
        for (int i = 0; i < 3; ++i) {
            Device viewer = online();
            Device sharer = online();
            pair(viewer, sharer);
            pairs.emplace_back(std::move(viewer), std::move(sharer));
        }
        return pairs;
    }

    static Json next_json(RelayTestClient& c, std::chrono::milliseconds timeout = 5s) {
        auto m = c.receive(timeout);
        if (!m) throw std::runtime_error("nothing received (" + c.close_reason() + ")");
        if (m->binary) throw std::runtime_error("binary received where text was expected");
        return Json::parse(m->data);
    }
};

// What one device sends right after pairing, all at once; what its peer must then see.
struct Burst {
    int chats = 0;     // numbered chat lines
    int binaries = 0;  // numbered binary messages, each after the chat of the same number
    std::size_t binary_bytes = 0;
};

void send_burst(RelayTestClient& from, const std::string& who, const Burst& burst) {
    for (int i = 0; i < std::max(burst.chats, burst.binaries); ++i) {
        if (i < burst.chats) from.send_text(Json{{"type", "chat"}, {"text", who + std::to_string(i)}}.dump());
        if (i < burst.binaries) {
            std::string bytes = who + std::to_string(i) + ":";
            bytes.resize(std::max(bytes.size(), burst.binary_bytes), '.');
            from.post_binary(std::move(bytes));
        }
    }
}

// The numbers of what arrives from `who`, chats and binaries apart: all of them, in order.
void expect_burst(RelayTestClient& at, const std::string& who, const Burst& burst) {
    int next_chat = 0, last_binary = -1;
    while (next_chat < burst.chats || last_binary < burst.binaries - 1) {
        auto m = at.receive(10s);
        ASSERT_TRUE(m.has_value()) << "from " << who << ": chat " << next_chat << ", binary " << last_binary + 1
                                   << " still due (" << at.close_reason() << ")";
        if (!m->binary) {
            const auto j = Json::parse(m->data);
            if (j["type"] != "chat") continue;
            ASSERT_EQ(j["text"], who + std::to_string(next_chat)) << "chats out of order";
            ++next_chat;
            continue;
        }
        const int n = std::stoi(m->data.substr(who.size()));
        ASSERT_EQ(m->data.substr(0, who.size()), who);
        ASSERT_EQ(n, last_binary + 1) << "binaries lost or out of order";
        last_binary = n;
    }
}

TEST_F(RelayAffinityTest, MessagesKeepTheirOrderBothWaysBetweenTwoLoops) {
    struct Case {
        const char* name;
        Burst viewer, sharer;
    };
    const Case cases[] = {
        {"chats both ways", {300, 0, 0}, {300, 0, 0}},
        {"binaries both ways", {0, 200, 3000}, {0, 200, 3000}},
        {"large frames against small input", {200, 200, 40}, {20, 40, 200'000}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three pairs at once, so that some of them are on two loops whatever the turn.
        auto pairs = three_pairs();
        std::vector<std::thread> senders;
        for (auto& [viewer, sharer] : pairs) {
            senders.emplace_back([&, &v = viewer] { send_burst(*v.ws, "v", c.viewer); });
            senders.emplace_back([&, &s = sharer] { send_burst(*s.ws, "s", c.sharer); });
        }
        for (auto& [viewer, sharer] : pairs) {
            expect_burst(*sharer.ws, "v", c.viewer);
            expect_burst(*viewer.ws, "s", c.sharer);
        }
        for (auto& t : senders) t.join();
        for (auto& [viewer, sharer] : pairs) {
            EXPECT_FALSE(viewer->closed());
            EXPECT_FALSE(sharer->closed());
        }
    }
}

// Devices come online on the loops in turn: `later` shares with a viewer on its own loop, then
// one on the other loop, then the first again.
TEST_F(RelayAffinityTest, ADeviceServesSessionsWithPeersOnEitherLoop) {
    start();
    Device first = online(), second = online(), later = online();
    const Burst burst{50, 50, 1000};
    for (Device* viewer : {&first, &second, &first}) {
        pair(*viewer, later);
        std::thread there([&] { send_burst(*later.ws, "s", burst); });
        send_burst(*viewer->ws, "v", burst);
        expect_burst(*later.ws, "v", burst);
        expect_burst(*viewer->ws, "s", burst);
        there.join();
        later->send_text(R"({"type": "end"})");
        EXPECT_TRUE((*viewer)->receive_type("ended").has_value());
    }
}

TEST_F(RelayAffinityTest, AStopWhilePairsOnTwoLoopsSendEndsEveryConnection) {
    config.shutdown_grace = 1s;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        {
            auto pairs = three_pairs();
            // Both ends start sending at once and the stop comes while the first messages
            // (handed from one loop to the other) are on their way.
            for (auto& [viewer, sharer] : pairs) {
                send_burst(*sharer.ws, "s", {0, 3, 100'000});
                send_burst(*viewer.ws, "v", {0, 3, 100});
            }
            ASSERT_TRUE(stop_within(10s)) << "the server's threads were still running 10 s after stop()";
            for (auto& [viewer, sharer] : pairs) {
                EXPECT_TRUE(viewer->wait_closed(2s));
                EXPECT_TRUE(sharer->wait_closed(2s));
            }
        }
        https.reset();
        context.reset();
        server.reset();
    }
}

}  // namespace
}  // namespace tovrel
