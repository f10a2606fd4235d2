// The relay loop against a scripted relay: admission, reconnect paths, ordered sends.
#include <gtest/gtest.h>

#include "bounded_wait.hpp"

#include <future>
#include <thread>

#include "core/net/relay_link.hpp"
#include "net_test_env.hpp"
#include "relay_standin.hpp"

namespace tovrel::test {
namespace {

using Clock = std::chrono::steady_clock;

RelayTimings quick_timings() {
    RelayTimings t;
    t.retry_wait = 300ms;
    t.ready_wait = 2s;
    t.keep_alive = 5s;
    t.open_timeout = 5s;
    return t;
}

// Reads hello, admits as `device_id`, reads the key message; returns {hello, key}.
std::pair<std::string, std::string> admit(StandInConn& c, const std::string& device_id) {
    auto hello = c.read();
    if (!hello) return {};
    c.send_json(Json{{"type", "ready"}, {"device_id", device_id}});
    auto key = c.read();
    return {hello->data, key ? key->data : ""};
}

// A RelayLink running on its own thread, its hooks logged as text lines.
struct LinkRun {
    Recorder<std::string> log;
    std::unique_ptr<RelayLink> link;
    std::thread thread;

    LinkRun(std::shared_ptr<ServiceClient> service, RelayTimings timings, RelayHooks hooks = {}) {
        if (!hooks.online)
            hooks.online = [this](const Json& ready) { log.add("online " + ready.value("device_id", "")); };
        if (!hooks.failed) hooks.failed = [this](const std::string& e) { log.add("failed " + e); };
        if (!hooks.control) hooks.control = [this](const Json& m) { log.add("control " + m.dump()); };
        if (!hooks.media) hooks.media = [this](Bytes b) { log.add("media " + std::string(b.begin(), b.end())); };
        link = std::make_unique<RelayLink>(std::move(service), Creds{"dev-1", "tok-1"}, std::move(hooks), timings);
    }
    void start() {
        thread = std::thread([this] {
            try {
                link->run();
            } catch (const std::exception& e) {
                log.add(std::string("escaped ") + e.what());
            }
        });
    }
    ~LinkRun() {
        link->shutdown();
        if (thread.joinable()) thread.join();
    }
    bool saw(const std::string& line, std::chrono::milliseconds limit = 5s) {
        return log.wait([&](const auto& v) { return std::find(v.begin(), v.end(), line) != v.end(); }, limit);
    }
};

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class RelayLinkTest : public ::testing::Test {
protected:
    TrustedCa tls;

    std::unique_ptr<RelayStandIn> relay(const std::function<void(StandInConn&)>& script) {
        return std::make_unique<RelayStandIn>(tls.cert.cert, tls.cert.key,
                                              [script](const std::shared_ptr<StandInConn>& c) { script(*c); });
    }
};

TEST_F(RelayLinkTest, AdmitsAnnouncesKeyAndKeepsSubmittedOrder) {
    Recorder<StandInConn::Message> got;
    std::promise<std::pair<std::string, std::string>> admitted;
    auto standin = relay([&](StandInConn& c) {
        admitted.set_value(admit(c, "D-1"));
        while (auto m = c.read()) got.add(*m);
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    LinkRun run(quick_client(service->port()), quick_timings());
    EXPECT_FALSE(run.link->has_loop());
    EXPECT_THROW(run.link->send_text(Json{{"type", "x"}}), std::runtime_error);
    EXPECT_THROW(run.link->send_binary(Bytes{1}), std::runtime_error);
    run.start();

    const auto [hello, key] = get_within(admitted.get_future(), 10s, "hello and key at the scripted relay");
    EXPECT_EQ(hello, R"({"type": "hello", "ticket": "T-1"})");
    ASSERT_TRUE(run.saw("online D-1"));
    EXPECT_EQ(run.link->device_id(), "D-1");
    EXPECT_EQ(run.link->my_pub().size(), 44u);
    EXPECT_EQ(key, R"({"type": "key", "pub": ")" + run.link->my_pub() + R"("})");
    EXPECT_TRUE(run.link->has_loop());
    const auto peer = make_keys();
    EXPECT_EQ(run.link->derive(peer.pub_b64), derive_key(peer.priv, run.link->my_pub()));

    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"device_id": "dev-1", "token": "tok-1"})");

    // Text and binary from other threads go out one at a time, in submission order.
    std::future<void> binary_done;
    std::thread([&] {
        run.link->send_text(Json{{"type", "a"}});
        binary_done = run.link->send_binary_future(Bytes{'b', 'i', 'n'});
        run.link->send_text(Json{{"type", "c"}, {"text", "ไทย"}});
    }).join();
    ASSERT_TRUE(got.wait_count(3));
    const auto msgs = got.items();
    EXPECT_FALSE(msgs[0].binary);
    EXPECT_EQ(msgs[0].data, R"({"type": "a"})");
    EXPECT_TRUE(msgs[1].binary);
    EXPECT_EQ(msgs[1].data, "bin");
    EXPECT_EQ(msgs[2].data, R"({"type": "c", "text": "\u0e44\u0e17\u0e22"})");
    EXPECT_NO_THROW(get_within(std::move(binary_done), 10s, "the binary send's completion"));
}

struct FirstMessageCase {
    const char* sent;
    const char* reason_start;
};

TEST_F(RelayLinkTest, BadFirstMessageFailsAndRetriesAfterTheWait) {
    const FirstMessageCase cases[] = {
        {R"({"type": "denied"})", "auth failed"},
        {R"({"device_id": "D"})", "auth failed"},
        {R"(["ready"])", "the relay's first message is not a JSON object"},
        {"ready", "[json.exception.parse_error"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.sent);
        Recorder<std::pair<int, Clock::time_point>> conn_times;
        const std::string sent = tc.sent;
        RelayStandIn standin(tls.cert.cert, tls.cert.key, [&](const std::shared_ptr<StandInConn>& c) {
            conn_times.add({c->index, Clock::now()});
            if (c->index == 0) {
                c->read();
                c->send_text(sent);
            } else {
                admit(*c, "D-2");
            }
        });
        auto service = ticket_service(tls, [&] { return standin.url(); });
        LinkRun run(quick_client(service->port()), quick_timings());
        run.start();
        ASSERT_TRUE(run.saw("online D-2"));
        const auto log = run.log.items();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(starts_with(log[0], std::string("failed ") + tc.reason_start)) << log[0];
        const auto conns = conn_times.items();
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_GE(conns[1].second - conns[0].second, 300ms);
        EXPECT_EQ(service->requests().size(), 2u);
    }
}

TEST_F(RelayLinkTest, SilenceAfterHelloFailsAfterTheReadyWait) {
    auto standin = relay([&](StandInConn& c) {
        if (c.index == 0) {
            c.read();  // hello, then nothing
        } else {
            admit(c, "D-3");
        }
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    auto timings = quick_timings();
    timings.ready_wait = 400ms;
    LinkRun run(quick_client(service->port()), timings);
    const auto started = Clock::now();
    run.start();
    ASSERT_TRUE(run.saw("failed no answer from the relay after hello"));
    EXPECT_GE(Clock::now() - started, 400ms);
    EXPECT_TRUE(run.saw("online D-3"));
}

TEST_F(RelayLinkTest, QuietCloseFetchesANewTicketAtOnce) {
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-" + std::to_string(c.index));
        if (c.index == 0) c.close();
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    auto timings = quick_timings();
    timings.retry_wait = 30s;  // a wait would time the test out
    LinkRun run(quick_client(service->port()), timings);
    run.start();
    ASSERT_TRUE(run.saw("online D-1"));
    EXPECT_EQ(run.log.items(), (std::vector<std::string>{"online D-0", "online D-1"}));
    EXPECT_EQ(service->requests().size(), 2u);
    EXPECT_EQ(run.link->device_id(), "D-1");
}

// A handler's send (network thread) and a send another thread makes once the handler has
// returned leave in that order; so does a renewed key before a later request.
TEST_F(RelayLinkTest, SendsFromTheNetworkThreadAndOthersKeepTheirOrder) {
    constexpr int rounds = 200;
    Recorder<std::string> got;
    std::promise<void> admitted;
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-1");
        admitted.set_value();
        for (int i = 0; i < rounds; ++i) {  // the next round once both sends of this one came
            c.send_json(Json{{"type", "ping"}, {"n", i}});
            for (int k = 0; k < 2; ++k)
                if (auto m = c.read()) got.add(m->data);
        }
        while (auto m = c.read()) got.add(m->data);
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    RelayHooks hooks;
    LinkRun* self = nullptr;
    Recorder<int> handled;
    hooks.control = [&](const Json& m) {
        const int n = m.value("n", -1);
        if (n % 2 == 0)
            self->link->send_text(Json{{"type", "handler"}, {"n", n}});
        else
            self->link->renew_key();
        handled.add(n);
    };
    LinkRun run(quick_client(service->port()), quick_timings(), hooks);
    self = &run;
    run.start();
    get_within(admitted.get_future(), 10s, "admission");
    for (int i = 0; i < rounds; ++i) {
        ASSERT_TRUE(handled.wait_count(static_cast<std::size_t>(i) + 1));
        run.link->send_text(Json{{"type", "other"}, {"n", i}});
    }
    ASSERT_TRUE(got.wait_count(2 * rounds));
    const auto msgs = got.items();
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        const Json first = Json::parse(msgs[2 * i]);
        EXPECT_EQ(first["type"], i % 2 == 0 ? "handler" : "key");
        EXPECT_EQ(Json::parse(msgs[2 * i + 1]), (Json{{"type", "other"}, {"n", i}}));
    }
    EXPECT_EQ(Json::parse(msgs.back())["type"], "other");
    EXPECT_EQ(Json::parse(msgs[2 * (rounds - 1)])["pub"], run.link->my_pub());  // the last renewal is the key in use
}

TEST_F(RelayLinkTest, HandlersGetMessagesAndTheirFailuresReconnect) {
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-" + std::to_string(c.index));
        if (c.index == 0) {
            c.send_binary("frame");
            c.send_json(Json{{"type", "x"}, {"n", 1}});
            c.send_text(std::string(100, '[') + std::string(100, ']'));  // too deep: dropped, nothing fails
            c.send_text("{oops");
        } else if (c.index == 1) {
            c.send_json(Json{{"type", "boom"}});
        }
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    RelayHooks hooks;
    LinkRun* self = nullptr;
    hooks.control = [&self](const Json& m) {
        if (m.value("type", "") == "boom") throw std::runtime_error("handler gave up");
        self->log.add("control " + m.dump());
    };
    LinkRun run(quick_client(service->port()), quick_timings(), hooks);
    self = &run;
    run.start();
    ASSERT_TRUE(run.saw("online D-2"));
    const auto log = run.log.items();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0], "online D-0");
    EXPECT_EQ(log[1], "media frame");
    EXPECT_EQ(log[2], R"(control {"type":"x","n":1})");
    EXPECT_TRUE(starts_with(log[3], "failed [json.exception.parse_error")) << log[3];
    EXPECT_EQ(log[4], "online D-1");
    EXPECT_EQ(log[5], "failed handler gave up");
}

TEST_F(RelayLinkTest, KeepAliveGivesUpOnARelayThatStopsAnswering) {
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-" + std::to_string(c.index));
        if (c.index == 0) std::this_thread::sleep_for(1500ms);  // no pongs meanwhile
        // later connections are read, so pings are answered
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    auto timings = quick_timings();
    timings.keep_alive = 200ms;
    LinkRun run(quick_client(service->port()), timings);
    const auto started = Clock::now();
    run.start();
    ASSERT_TRUE(run.saw("online D-1"));
    const auto lost_after = Clock::now() - started;
    EXPECT_GE(lost_after, 400ms);
    EXPECT_LT(lost_after, 1400ms * test::time_scale);
    const auto log = run.log.items();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(starts_with(log[1], "failed ")) << log[1];
    // An answering relay keeps the connection through many ping periods.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run.log.size(), 3u);
}

TEST_F(RelayLinkTest, SendsOffTheCurrentConnectionFailToTheSubmitter) {
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-" + std::to_string(c.index));
        if (c.index == 0) c.drop();
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    Recorder<std::string> outcomes;
    RelayHooks hooks;
    RelayLink* link = nullptr;
    hooks.failed = [&](const std::string&) {
        auto record = [&](const std::exception_ptr& e) {
            try {
                if (e) std::rethrow_exception(e);
                outcomes.add("sent");
            } catch (const std::exception& x) {
                outcomes.add(x.what());
            }
        };
        link->send_binary(Bytes{1, 2}, record);
        link->send_text(Json{{"type", "t"}}, record);
    };
    LinkRun run(quick_client(service->port()), quick_timings(), hooks);
    link = run.link.get();
    run.start();
    ASSERT_TRUE(outcomes.wait_count(2));
    EXPECT_EQ(outcomes.items(), (std::vector<std::string>{"not connected to the relay", "not connected to the relay"}));
}

TEST_F(RelayLinkTest, AwaitPageRunsOnAHelperWhileTheNetworkThreadServes) {
    Recorder<std::string> got;
    auto standin = relay([&](StandInConn& c) {
        admit(c, "D-1");
        while (auto m = c.read()) got.add(m->data);
    });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    RelayHooks hooks;
    RelayLink* link = nullptr;
    std::atomic<bool> probe_arrived_first{false};
    hooks.await_page = [&] {
        // A send submitted now is carried out while the loop still awaits this hook.
        link->send_text(Json{{"type", "probe"}});
        probe_arrived_first = got.wait_count(1, 3s);
    };
    LinkRun run(quick_client(service->port()), quick_timings(), hooks);
    link = run.link.get();
    run.start();
    ASSERT_TRUE(run.saw("online D-1"));
    EXPECT_TRUE(probe_arrived_first);
    EXPECT_EQ(got.items().at(0), R"({"type": "probe"})");
}

TEST_F(RelayLinkTest, RefusesARelayWhoseCertificateNamesAnotherHost) {
    const auto other = tls.ca.issue("other", {"relay.example"});
    Recorder<int> conns;
    RelayStandIn standin(other.cert, other.key, [&](const std::shared_ptr<StandInConn>& c) { conns.add(c->index); });
    auto service = ticket_service(tls, [&] { return standin.url(); });
    LinkRun run(quick_client(service->port()), quick_timings());
    run.start();
    ASSERT_TRUE(run.log.wait_count(1));
    EXPECT_TRUE(starts_with(run.log.items()[0], "failed certificate verify failed")) << run.log.items()[0];
    EXPECT_EQ(conns.size(), 0u);
}

TEST_F(RelayLinkTest, ShutdownEndsTheLoopAndSendsFailAfterwards) {
    auto standin = relay([&](StandInConn& c) { admit(c, "D-1"); });
    auto service = ticket_service(tls, [&] { return standin->url(); });
    LinkRun run(quick_client(service->port()), quick_timings());
    run.start();
    ASSERT_TRUE(run.saw("online D-1"));
    const auto t0 = Clock::now();
    run.link->shutdown();
    run.thread.join();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_FALSE(run.link->running());
    EXPECT_FALSE(run.link->has_loop());
    EXPECT_THROW(run.link->send_text(Json{{"type", "x"}}), std::runtime_error);
    EXPECT_EQ(run.log.items(), std::vector<std::string>{"online D-1"});  // no failure reported
}

}  // namespace
}  // namespace tovrel::test
