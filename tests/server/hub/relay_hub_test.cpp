// The relay's pairing rules, without sockets: peers that record what they get. Every rule
// runs against both hubs: the one of a single process and the one of a cluster node, whose
// rules live again in a Lua script in Redis; this table keeps the two the same.
#include "redis_instance.hpp"
#include "server/cluster/cluster_hub.hpp"
#include "server/hub/relay_hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace tovrel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class FakePeer : public RelayPeer {
public:
    void deliver(RelayMessagePtr m) override { got.push_back(m); }
    void disconnect(std::string_view reason) override { disconnected = std::string(reason); }

    // Texts as JSON, binary as {"binary": data}; clears what was read.
    std::vector<Json> take() {
        std::vector<Json> out;
        for (auto& m : got) out.push_back(m->binary ? Json{{"binary", m->data}} : Json::parse(m->data));
        got.clear();
        return out;
    }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (auto& j : take()) out.push_back(j.contains("binary") ? "binary" : j.value("type", "?"));
        return out;
    }

    std::vector<RelayMessagePtr> got;
    std::string disconnected;
};

enum class HubKind { local, cluster };

class RelayHubTest : public ::testing::TestWithParam<HubKind> {
protected:
    RelayHubTest()
        : hub_ptr(make_hub(RelayRules{}, [this](std::string_view l) { log.emplace_back(l); })), hub(*hub_ptr) {}

    static void SetUpTestSuite() {}
    static void TearDownTestSuite() { redis.reset(); }

    // A hub of the kind under test; a cluster node starts on an empty Redis.
    std::unique_ptr<Hub> make_hub(const RelayRules& rules, LogSink sink) {
        if (GetParam() == HubKind::local) return std::make_unique<RelayHub>(clock, rules, std::move(sink));
        if (!redis) redis = std::make_unique<test::RedisInstance>();
        auto pool = std::make_shared<cluster::RedisPool>(cluster::parse_redis_url(redis->url()),
                                                         std::chrono::milliseconds(1000));
        if (!flushed) pool->command({"FLUSHALL"});
        flushed = true;
        cluster::ClusterOptions options;
        options.node_id = "node-" + std::to_string(++nodes);
        options.own_sweeper = false;
        return std::make_unique<cluster::ClusterHub>(pool, options, clock, rules, std::move(sink));
    }

    // Online with a key; ready and anything before are dropped.
    std::shared_ptr<FakePeer> online(const std::string& id, bool with_key = true) {
        auto p = std::make_shared<FakePeer>();
        hub.admit(p, id, "10.0.0." + id.substr(0, 1));
        if (with_key) text(*p, Json{{"type", "key"}, {"pub", "PUB-" + id}});
        p->got.clear();
        peers[id] = p;
        return p;
    }
    void text(FakePeer& p, const Json& j) { hub.on_text(p, make_text(j.dump())); }
    void raw(FakePeer& p, std::string s) { hub.on_text(p, make_text(std::move(s))); }
    void binary(FakePeer& p, std::string s) {
        hub.on_binary(p, std::make_shared<const RelayMessage>(RelayMessage{true, std::move(s)}));
    }
    void connect(FakePeer& p, const std::string& target, const std::string& pin = "123456") {
        text(p, {{"type", "connect"}, {"target", target}, {"pin", pin}});
    }
    void say(FakePeer& p, const char* type) { text(p, {{"type", type}}); }
    // a asks b and b accepts; both queues cleared.
    void pair(FakePeer& a, const std::string& a_id, FakePeer& b, const std::string& b_id) {
        connect(a, b_id);
        say(b, "accept");
        ASSERT_EQ(a.types(), (std::vector<std::string>{"key", "accepted"})) << a_id;
        b.got.clear();
    }

    static inline std::unique_ptr<test::RedisInstance> redis;
    bool flushed = false;
    int nodes = 0;
    ManualClock clock;
    std::vector<std::string> log;
    std::unique_ptr<Hub> hub_ptr;
    Hub& hub;
    std::map<std::string, std::shared_ptr<FakePeer>> peers;
};

INSTANTIATE_TEST_SUITE_P(BothHubs, RelayHubTest, ::testing::Values(HubKind::local, HubKind::cluster),
                         [](const auto& info) { return info.param == HubKind::local ? "Local" : "Cluster"; });

TEST_P(RelayHubTest, ReadyCarriesTheDeviceIdAndPacket) {
    auto p = std::make_shared<FakePeer>();
    hub.admit(p, "111111111", "10.0.0.1");
    auto got = p->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"type", "ready"}, {"device_id", "111111111"}, {"packet", "free"}}));
}

TEST_P(RelayHubTest, KeysTravelBeforeIncomingAndBeforeAccepted) {
    auto a = online("111111111"), b = online("222222222");
    connect(*a, "222222222", "654321");
    auto at_b = b->take();
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[0], (Json{{"type", "key"}, {"pub", "PUB-111111111"}}));
    EXPECT_EQ(at_b[1], (Json{{"type", "incoming"}, {"from", "111111111"}, {"pin", "654321"}}));
    EXPECT_TRUE(a->take().empty());

    say(*b, "accept");
    auto at_a = a->take();
    ASSERT_EQ(at_a.size(), 2u);
    EXPECT_EQ(at_a[0], (Json{{"type", "key"}, {"pub", "PUB-222222222"}}));
    EXPECT_EQ(at_a[1], (Json{{"type", "accepted"}}));

    // A new key during the session goes to the peer at once.
    text(*b, {{"type", "key"}, {"pub", "NEW"}});
    EXPECT_EQ(a->take(), (std::vector<Json>{{{"type", "key"}, {"pub", "NEW"}}}));
}

TEST_P(RelayHubTest, OnlyTheSessionPeerGetsTraffic) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333");
    binary(*a, "before");  // no session yet: dropped
    pair(*a, "111111111", *b, "222222222");
    binary(*a, "frame");
    raw(*a, R"({"type":"file-meta","fid":"00ff","name":"a.txt","size":3,"extra":[1]})");
    text(*a, {{"type", "chat"}, {"text", "hi"}, {"from", "999999999"}, {"x", {{"y", 1}}}});
    binary(*b, "input");
    auto at_b = b->take();
    ASSERT_EQ(at_b.size(), 3u);
    EXPECT_EQ(at_b[0], (Json{{"binary", "frame"}}));
    EXPECT_EQ(b->got.size(), 0u);
    EXPECT_EQ(at_b[1]["fid"], "00ff");
    EXPECT_EQ(at_b[1]["extra"], Json::array({1}));  // file-meta goes out unchanged
    // chat: `from` is the relay's, not the sender's claim; nothing else is passed on
    EXPECT_EQ(at_b[2], (Json{{"type", "chat"}, {"from", "111111111"}, {"text", "hi"}}));
    EXPECT_EQ(a->take(), (std::vector<Json>{{{"binary", "input"}}}));
    EXPECT_TRUE(c->take().empty());

    say(*a, "end");
    EXPECT_EQ(b->types(), std::vector<std::string>{"ended"});
    binary(*b, "late");
    text(*b, {{"type", "chat"}, {"text", "late"}});
    EXPECT_TRUE(a->take().empty());
}

// Text nesting deeper than any message of ours is dropped unread: parsing and copying such a
// value recurses once per level, and the largest text holds some 30,000 levels.
TEST_P(RelayHubTest, DeeplyNestedTextIsDroppedAndTheSessionGoesOn) {
    auto a = online("111111111"), b = online("222222222");
    pair(*a, "111111111", *b, "222222222");
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    raw(*a, R"({"type":"file-meta","fid":)" + deep + R"(,"name":"a.txt","size":3})");
    raw(*a, R"({"type":"chat","text":"hi","x":)" + deep + "}");
    raw(*a, R"({"type":"file-meta","fid":)" + std::string(15, '[') + "1" + std::string(15, ']') +
                R"(,"name":"a.txt","size":3})");
    text(*a, {{"type", "chat"}, {"text", "still here"}});
    const auto at_b = b->take();
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[0]["type"], "file-meta");  // sixteen levels: as deep as is taken
    EXPECT_EQ(at_b[1]["text"], "still here");
}

// The hub cannot tell what a sealed binary holds (a frame, the clipboard greeting, a file
// chunk): each goes on as it came and in order with the sender's text, from either end, and
// as it does in the session after the roles have changed.
TEST_P(RelayHubTest, EveryBinaryMessageGoesOnInOrderWithTheSendersText) {
    auto a = online("111111111"), b = online("222222222");
    const auto burst = [&](FakePeer& from, FakePeer& to, const std::string& who) {
        const std::string sent[] = {who + " frame-1", who + " frame-2", "F\x10" + who + " chunk", "",
                                    who + " greeting"};
        for (int i = 0; i < 2; ++i) binary(from, sent[i]);
        text(from, {{"type", "chat"}, {"text", who}});
        for (int i = 2; i < 5; ++i) binary(from, sent[i]);
        const std::vector<Json> due = {
            {{"binary", sent[0]}}, {{"binary", sent[1]}}, {{"type", "chat"}, {"from", who}, {"text", who}},
            {{"binary", sent[2]}}, {{"binary", sent[3]}}, {{"binary", sent[4]}}};
        EXPECT_EQ(to.take(), due) << "from " << who;
    };
    pair(*a, "111111111", *b, "222222222");  // b accepted: b shares, a views
    burst(*b, *a, "222222222");
    burst(*a, *b, "111111111");

    say(*a, "end");
    b->got.clear();
    pair(*b, "222222222", *a, "111111111");  // now a shares
    burst(*a, *b, "111111111");
    burst(*b, *a, "222222222");
}

TEST_P(RelayHubTest, AnswersToRequestsThatCannotGoThrough) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333");
    auto nokey = online("444444444", false);
    struct Case {
        const char* what;
        FakePeer* from;
        Json message;
        Json answer;
    };
    const Case cases[] = {
        {"offline target",
         a.get(),
         {{"type", "connect"}, {"target", "555555555"}, {"pin", "1"}},
         {{"type", "offline"}}},
        {"own ID",
         a.get(),
         {{"type", "connect"}, {"target", "111111111"}, {"pin", "1"}},
         {{"type", "error"}, {"error", "that is this device"}}},
        {"no target",
         a.get(),
         {{"type", "connect"}, {"pin", "1"}},
         {{"type", "error"}, {"error", "bad connect message"}}},
        {"pin not text",
         a.get(),
         {{"type", "connect"}, {"target", "222222222"}, {"pin", 123456}},
         {{"type", "error"}, {"error", "bad connect message"}}},
        {"no key yet",
         nokey.get(),
         {{"type", "connect"}, {"target", "222222222"}, {"pin", "1"}},
         {{"type", "error"}, {"error", "no key sent yet"}}},
        {"accept with nothing pending",
         a.get(),
         {{"type", "accept"}},
         {{"type", "error"}, {"error", "no request to answer"}}},
    };
    for (const auto& c_ : cases) {
        text(*c_.from, c_.message);
        EXPECT_EQ(c_.from->take(), std::vector<Json>{c_.answer}) << c_.what;
        EXPECT_TRUE(b->take().empty()) << c_.what;
    }
    // reject with nothing pending, unknown kinds and junk are ignored
    say(*a, "reject");
    say(*a, "incoming");
    raw(*a, "not json");
    raw(*a, "[1,2]");
    raw(*a, R"({"type":5})");
    // An oversized message is ignored even when it says something valid.
    raw(*a, R"({"type":"connect","target":"333333333","pin":"1"})" + std::string(RelayRules{}.max_text_bytes, ' '));
    raw(*a, std::string(1 << 20, '['));
    EXPECT_TRUE(a->take().empty());
    EXPECT_TRUE(c->take().empty());
}

TEST_P(RelayHubTest, BusyDevicesAreNotDisturbed) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333"), d = online("444444444");
    connect(*a, "222222222");
    b->got.clear();
    // b has a request waiting; a is asking: both busy
    connect(*c, "222222222");
    EXPECT_EQ(c->take(), (std::vector<Json>{{{"type", "error"}, {"error", "the device is busy"}}}));
    connect(*c, "111111111");
    EXPECT_EQ(c->take(), (std::vector<Json>{{{"type", "error"}, {"error", "the device is busy"}}}));
    EXPECT_TRUE(b->take().empty());
    say(*b, "accept");
    a->got.clear();
    // in a session: busy too
    connect(*d, "111111111");
    EXPECT_EQ(d->take(), (std::vector<Json>{{{"type", "error"}, {"error", "the device is busy"}}}));
    // a second accept (a double click) changes nothing
    say(*b, "accept");
    EXPECT_TRUE(b->take().empty());
    EXPECT_TRUE(a->take().empty());
    binary(*a, "still paired");
    EXPECT_EQ(b->types(), std::vector<std::string>{"binary"});
}

TEST_P(RelayHubTest, ANewRequestEndsWhatTheRequesterWasDoing) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333"), d = online("444444444");
    pair(*a, "111111111", *b, "222222222");
    connect(*a, "333333333");  // leaves the session with b
    EXPECT_EQ(b->types(), std::vector<std::string>{"ended"});
    EXPECT_EQ(c->types(), (std::vector<std::string>{"key", "incoming"}));
    connect(*a, "444444444");  // withdraws the request to c
    EXPECT_EQ(c->types(), std::vector<std::string>{"ended"});
    EXPECT_EQ(d->types(), (std::vector<std::string>{"key", "incoming"}));
    // d, asked, makes a request of its own: a's request is refused
    connect(*d, "333333333");
    EXPECT_EQ(a->types(), std::vector<std::string>{"rejected"});
    EXPECT_EQ(c->types(), (std::vector<std::string>{"key", "incoming"}));
}

TEST_P(RelayHubTest, EndAndDisconnectTellTheOtherSide) {
    struct Case {
        const char* what;
        bool requester_acts;  // else the target acts
        bool paired;
        bool disconnect;  // else end
        const char* other_gets;
    };
    const Case cases[] = {
        {"requester ends the session", true, true, false, "ended"},
        {"target ends the session", false, true, false, "ended"},
        {"requester leaves the session", true, true, true, "ended"},
        {"target leaves the session", false, true, true, "ended"},
        {"requester withdraws", true, false, false, "ended"},
        {"requester leaves while asking", true, false, true, "ended"},
        {"target ends while asked", false, false, false, "rejected"},
        {"target leaves while asked", false, false, true, "offline"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string ra = std::to_string(100000000 + ++n), tb = std::to_string(200000000 + n);
        auto r = online(ra), t = online(tb);
        connect(*r, tb);
        if (c.paired) say(*t, "accept");
        r->got.clear();
        t->got.clear();
        FakePeer& actor = c.requester_acts ? *r : *t;
        FakePeer& other = c.requester_acts ? *t : *r;
        if (c.disconnect)
            hub.leave(actor);
        else
            say(actor, "end");
        EXPECT_EQ(other.types(), std::vector<std::string>{c.other_gets}) << c.what;
        EXPECT_TRUE(actor.take().empty()) << c.what;
        // the other side is free again
        auto x = online(std::to_string(300000000 + n));
        connect(*x, c.requester_acts ? tb : ra);
        EXPECT_TRUE(x->take().empty()) << c.what;
        EXPECT_EQ(other.types(), (std::vector<std::string>{"key", "incoming"})) << c.what;
        hub.leave(*x);
    }
}

TEST_P(RelayHubTest, UnansweredRequestsExpire) {
    auto a = online("111111111"), b = online("222222222");
    connect(*a, "222222222");
    b->got.clear();
    clock.advance(59s);
    hub.sweep();
    EXPECT_TRUE(a->take().empty());
    clock.advance(1s);
    hub.sweep();
    EXPECT_EQ(a->take(), (std::vector<Json>{{{"type", "error"}, {"error", "no answer"}}}));
    EXPECT_EQ(b->types(), std::vector<std::string>{"ended"});
    say(*b, "accept");  // too late
    EXPECT_EQ(b->types(), std::vector<std::string>{"error"});
    EXPECT_TRUE(a->take().empty());
}

TEST_P(RelayHubTest, ANewConnectionReplacesTheOld) {
    auto a = online("111111111"), b = online("222222222");
    pair(*a, "111111111", *b, "222222222");
    auto a2 = std::make_shared<FakePeer>();
    hub.admit(a2, "111111111", "10.0.0.9");
    EXPECT_EQ(a->disconnected, "replaced by a newer connection");
    EXPECT_EQ(b->types(), std::vector<std::string>{"ended"});
    EXPECT_EQ(a2->types(), std::vector<std::string>{"ready"});
    // the old connection's late messages and departure no longer count
    binary(*a, "late");
    hub.leave(*a);
    EXPECT_EQ(hub.online(), 2u);
    text(*a2, {{"type", "key"}, {"pub", "K2"}});
    connect(*a2, "222222222");
    EXPECT_EQ(b->types(), (std::vector<std::string>{"key", "incoming"}));
}

TEST_P(RelayHubTest, RepeatedFailuresMakeTheRequesterWait) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333");
    auto refuse = [&] {
        connect(*a, "222222222");
        EXPECT_EQ(b->types(), (std::vector<std::string>{"key", "incoming"}));
        say(*b, "reject");
        EXPECT_EQ(a->types(), std::vector<std::string>{"rejected"});
    };
    auto refused_with = [&](const std::string& error) {
        connect(*a, "222222222");
        EXPECT_EQ(a->take(), (std::vector<Json>{{{"type", "error"}, {"error", error}}}));
        EXPECT_TRUE(b->take().empty());
    };
    for (int i = 0; i < 5; ++i) refuse();
    refused_with("too many attempts; try again in 10 s");
    clock.advance(9s);
    refused_with("too many attempts; try again in 1 s");
    // other targets are not affected
    connect(*a, "333333333");
    EXPECT_EQ(c->types(), (std::vector<std::string>{"key", "incoming"}));
    say(*c, "reject");
    a->got.clear();
    clock.advance(1s);
    refuse();
    refused_with("too many attempts; try again in 20 s");
    clock.advance(20s);
    // an unanswered one counts too
    connect(*a, "222222222");
    b->got.clear();
    clock.advance(60s);
    hub.sweep();
    a->got.clear();
    b->got.clear();
    refused_with("too many attempts; try again in 40 s");
    clock.advance(40s);
    connect(*a, "222222222");
    say(*b, "accept");
    say(*a, "end");
    a->got.clear();
    b->got.clear();
    // accepted: the count starts again
    for (int i = 0; i < 4; ++i) refuse();
    refuse();
    refused_with("too many attempts; try again in 10 s");
}

TEST_P(RelayHubTest, ConnectIsLimitedPerAddress) {
    RelayRules rules;
    rules.connect_per_address = {2, 60s};
    auto limited_hub = make_hub(rules, [](std::string_view) {});
    Hub& limited = *limited_hub;
    auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>();
    limited.admit(a, "111111111", "10.1.1.1");
    limited.admit(b, "222222222", "10.1.1.2");
    limited.on_text(*a, make_text(R"({"type":"key","pub":"k"})"));
    a->got.clear();
    for (int i = 0; i < 3; ++i) limited.on_text(*a, make_text(R"({"type":"connect","target":"999999999","pin":"1"})"));
    auto got = a->take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["type"], "offline");
    EXPECT_EQ(got[2]["error"], "too many requests from this address; try again later");
    clock.advance(30s);
    limited.on_text(*a, make_text(R"({"type":"connect","target":"999999999","pin":"1"})"));
    EXPECT_EQ(a->types(), std::vector<std::string>{"offline"});
}

// Guessers with many device IDs on many addresses, each asking the moment it may: the
// target's client refuses every guess for a wrong PIN.
TEST_P(RelayHubTest, ThePinGuardAllowsEighteenGuessesInSeventeenHoursWhoeverAsks) {
    auto target = online("222222222");
    std::vector<std::shared_ptr<FakePeer>> guessers;
    std::vector<std::string> guesser_ids;
    for (int i = 0; i < 45; ++i) {
        guesser_ids.push_back(std::to_string(100000000 * (1 + i % 9) + i));  // on nine addresses
        guessers.push_back(online(guesser_ids.back()));
    }
    const auto start = clock.now();
    std::vector<long> guessed_at;  // seconds from the start, as the target saw them
    std::size_t turned_away = 0, next = 0;
    // Every 10 s (all waits are multiples of it) each guesser in turn asks until one is refused.
    for (auto now = 0s; now <= 17h; now += 10s, clock.advance(10s)) {
        for (;;) {
            auto& g = *guessers[next];
            next = (next + 1) % guessers.size();
            connect(g, "222222222", "000000");
            auto seen = target->types();
            if (seen.empty()) {
                EXPECT_EQ(g.take(), (std::vector<Json>{{{"type", "error"}, {"error", RelayHub::pin_guard_text}}}));
                ++turned_away;
                break;
            }
            ASSERT_EQ(seen, (std::vector<std::string>{"key", "incoming"}));
            guessed_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
            text(*target, {{"type", "reject"}, {"reason", "pin"}});
            ASSERT_EQ(g.types(), std::vector<std::string>{"rejected"});
        }
        hub.sweep();
    }
    const std::vector<long> expected = {0,   0,   0,    0,    0,    10,    30,    70,    150,
                                        310, 630, 1270, 2550, 5110, 10230, 20470, 34870, 49270};
    EXPECT_EQ(guessed_at, expected);
    EXPECT_LT(guessed_at.size(), 24u);
    EXPECT_GT(turned_away, 6000u);
}

TEST_P(RelayHubTest, OnlyWrongPinsRaiseTheGuardAndTheOwnerClearsIt) {
    auto target = online("222222222");
    int n = 0;
    auto requester = [&] {
        ++n;
        return online(std::to_string(100000000 * (1 + n % 9) + n));
    };
    // One request from a new requester, refused by the target as it says.
    auto refused = [&](const Json& reject) {
        auto r = requester();
        connect(*r, "222222222");
        ASSERT_EQ(target->types(), (std::vector<std::string>{"key", "incoming"}));
        text(*target, reject);
        ASSERT_EQ(r->types(), std::vector<std::string>{"rejected"});
    };
    auto guarded = [&] {
        auto r = requester();
        connect(*r, "222222222");
        return target->take().empty() &&
               r->take() == std::vector<Json>{{{"type", "error"}, {"error", RelayHub::pin_guard_text}}};
    };
    const Json plain = {{"type", "reject"}}, pin = {{"type", "reject"}, {"reason", "pin"}},
               other = {{"type", "reject"}, {"reason", "busy"}};
    for (int i = 0; i < 5; ++i) refused(plain);
    for (int i = 0; i < 5; ++i) refused(other);
    EXPECT_FALSE(guarded()) << "a refusal that does not say pin counts only for its requester";
    target->got.clear();
    say(*target, "reject");
    for (int i = 0; i < 5; ++i) refused(pin);
    EXPECT_TRUE(guarded());

    // The owner drew a new PIN: the old guesses are worth nothing now.
    say(*target, "new-pin");
    EXPECT_TRUE(target->take().empty());
    for (int i = 0; i < 4; ++i) refused(pin);
    EXPECT_FALSE(guarded());
    target->got.clear();
    say(*target, "reject");
    refused(pin);
    EXPECT_TRUE(guarded());

    // An accepted session clears it too.
    clock.advance(10s);
    auto friend_ = requester();
    pair(*friend_, "friend", *target, "222222222");
    say(*friend_, "end");
    target->got.clear();
    for (int i = 0; i < 4; ++i) refused(pin);
    EXPECT_FALSE(guarded());

    // new-pin from a device nobody guessed at, and a reject with nothing to answer, change nothing.
    auto quiet = requester();
    say(*quiet, "new-pin");
    text(*quiet, pin);
    EXPECT_TRUE(quiet->take().empty());
}

// The rest of the PIN proof after connect: unchanged, both ways, only between the two ends
// of the request while it waits.
TEST_P(RelayHubTest, ThePinProofPassesOnlyBetweenTheEndsOfAWaitingRequest) {
    auto a = online("111111111"), b = online("222222222"), c = online("333333333");
    const std::string reply = R"({"type":"pake","y":"Y","pub":"PUB-222222222","extra":[1]})";
    raw(*b, reply);  // no request yet: dropped
    connect(*a, "222222222", "cpace:OPENING");
    EXPECT_EQ(b->take()[1], (Json{{"type", "incoming"}, {"from", "111111111"}, {"pin", "cpace:OPENING"}}));
    raw(*b, reply);
    auto at_a = a->take();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0], Json::parse(reply));
    text(*a, {{"type", "pake"}, {"mac", "TA"}});
    raw(*a, R"({"type":"pake","mac":")" + std::string(2000, 'A') + R"("})");  // larger than any proof: dropped
    EXPECT_EQ(b->take(), (std::vector<Json>{{{"type", "pake"}, {"mac", "TA"}}}));
    text(*c, {{"type", "pake"}, {"mac", "TC"}});  // not part of the request
    EXPECT_TRUE(a->take().empty());
    EXPECT_TRUE(b->take().empty());

    say(*b, "accept");
    a->got.clear();
    text(*b, {{"type", "pake"}, {"mac", "TB"}});  // a session is no request
    text(*a, {{"type", "pake"}, {"mac", "TA"}});
    EXPECT_TRUE(a->take().empty());
    EXPECT_TRUE(b->take().empty());
    EXPECT_TRUE(c->take().empty());
}

TEST_P(RelayHubTest, LogNeverHoldsPins) {
    auto a = online("111111111"), b = online("222222222");
    connect(*a, "222222222", "837261");
    say(*b, "accept");
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) EXPECT_EQ(line.find("837261"), std::string::npos) << line;
}

}  // namespace
}  // namespace tovrel
