// Session against a scripted relay: events, notes, the PIN check, the viewer's media path.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/base/text_cut.hpp"
#include "core/crypto/pin_check.hpp"
#include "core/crypto/verification_code.hpp"
#include "core/protocol/frame_ack.hpp"
#include "core/session/session.hpp"
#include "session_access.hpp"
#include "fake_devices.hpp"
#include "net_test_env.hpp"
#include "relay_standin.hpp"

namespace tovrel::test {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The relay side of one session: admits, publishes the connection, records what arrives.
struct ScriptedRelay {
    // Held by reference, so the TrustedCa must outlive this object; the tests keep it in the
    // fixture, or declare it ahead of the relay.
    TrustedCa& tls;
    Json ready;
    Recorder<std::shared_ptr<StandInConn>> conns;
    Recorder<StandInConn::Message> got;  // after the key message
    std::unique_ptr<RelayStandIn> standin;
    std::unique_ptr<FakeService> service;

    explicit ScriptedRelay(TrustedCa& t, Json ready_msg = Json{{"type", "ready"}, {"device_id", "D-1"}})
        : tls(t), ready(std::move(ready_msg)) {
        // The order of reads fixes what a test can see: the hello and the first key message are
        // swallowed here, and the connection is published only after both. A caller of conn()
        // therefore never sends into a half-finished handshake, and got starts with what the
        // session says next. A key announced later on the same connection does land in got.
        standin = std::make_unique<RelayStandIn>(tls.cert.cert, tls.cert.key,
                                                 [this](const std::shared_ptr<StandInConn>& c) {
                                                     c->read();  // hello
                                                     c->send_json(ready);
                                                     c->read();  // key
                                                     conns.add(c);
                                                     while (auto m = c->read()) got.add(*m);
                                                 });
        service = ticket_service(tls, [this] { return standin->url(); });
    }
    // Gives the newest connection, which after a reconnect is not the first. It throws instead of
    // returning null, so a session that never came online fails the test with a readable reason
    // and not a crash.
    std::shared_ptr<StandInConn> conn() {
        if (!conns.wait_count(1, 10s))
            throw std::runtime_error("waited 10 s for the session to come online at the scripted relay");
        return conns.items().back();
    }
    // A snapshot of the text messages so far, in order of arrival. It does not wait, so a check
    // that something was not sent needs a pause before it.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : got.items())
            if (!m.binary) out.push_back(m.data);
        return out;
    }
    // Searches the whole record each time it looks, so a text that came earlier in the test
    // satisfies it too. Where a repeat matters, count the messages, as the wrong PIN test does.
    bool got_text(const std::string& text) const {
        return got.wait([&](const auto& v) {
            return std::any_of(v.begin(), v.end(), [&](const auto& m) { return !m.binary && m.data == text; });
        });
    }
};

RelayTimings quick_timings() {
    RelayTimings t;
    // Short enough that a session whose connection failed is back well within the 5 s that saw()
    // waits by default.
    t.retry_wait = 200ms;
    t.ready_wait = 2s;
    t.keep_alive = 10s;
    return t;
}

// A Session running on its own thread, its events recorded in their wire style.
struct SessionRun {
    // Declared before session, so it is destroyed after it: the session's callback writes here.
    Recorder<std::string> events;
    std::unique_ptr<Session> session;
    std::thread thread;

    // Made by its initializer before the constructor body runs, so the lambda there copies a
    // pointer that is already set and shares the log with this member.
    std::shared_ptr<InputLog> input = std::make_shared<InputLog>();

    // fake_devices: a fixed screen and a recording input facility instead of the display's.
    explicit SessionRun(int service_port, const EventCallback& extra = {}, bool fake_devices = false) {
        SessionOptions options;
        options.service = quick_client(service_port);
        options.timings = quick_timings();
        if (fake_devices) {
            options.open_capture = [] { return std::make_unique<FakeCapture>(); };
            options.open_input = [log = input] { return std::make_unique<FakeInput>(log); };
        }
        // The callback keeps its own copy of `extra`, because the parameter may be bound to a
        // temporary that is gone once the constructor returns. The event is recorded before
        // `extra` runs, so one that throws loses nothing from the record, but a test that has seen
        // the event cannot yet assume `extra` has finished with it.
        session = std::make_unique<Session>(
            Creds{"dev-1", "tok-1"},
            [this, extra](const Json& ev) {
                events.add(write_json(ev));
                if (extra) extra(ev);
            },
            options);
    }
    // Separate from the constructor so a test can read the PIN, or set things up, before the
    // session goes online. start() occupies its thread, hence the thread of its own.
    void start() {
        thread = std::thread([this] { session->start(); });
    }
    // shutdown() comes first because join() would otherwise wait on a session still running. A run
    // that was never started has a thread that is not joinable, and joining that would throw.
    ~SessionRun() {
        session->shutdown();
        if (thread.joinable()) thread.join();
    }
    // True if the exact text stands anywhere in the record, now or within the limit. An event that
    // occurs twice needs a count instead, as in the fresh key pair test.
    bool saw(const std::string& ev, std::chrono::milliseconds limit = 5s) const {
        return events.wait([&](const auto& v) { return std::find(v.begin(), v.end(), ev) != v.end(); }, limit);
    }
    // Fits only a relay with the default ready message: device D-1 and no packet named. The PIN is
    // read at the call, so after new_pin() this no longer matches the event that was recorded.
    std::string online() const {
        return R"({"ev": "online", "device_id": "D-1", "pin": ")" + session->my_pin() + R"(", "packet": "free"})";
    }
};

// "viewing" / "controlled" as this end reports them: the peer and the verification code
// from this end's key and the peer's.
// `pake`: false for the kind whose PIN went through the relay, as these scripted ones do.
std::string session_event(const char* ev, const std::string& peer, const Session& s, const std::string& peer_pub,
                          bool pake = false) {
    // The order of the two keys does not matter to verification_code, so the same helper serves
    // the viewing and the controlled end. my_pub() must be read before the session ends, since
    // ending makes a new pair.
    return write_json(
        Json{{"ev", ev}, {"peer", peer}, {"code", verification_code(s.my_pub(), peer_pub)}, {"pake", pake}});
}

// The PIN member of the connect message for `target` the relay got: a PIN proof's opening
// from a current requester, never the PIN.
std::optional<std::string> connect_pin(const ScriptedRelay& relay, const std::string& target, std::size_t nth = 0) {
    // Stays empty if no such message came in time, which callers assert on. A connect message
    // without a PIN member gives an empty string instead, so the two cases can be told apart.
    std::optional<std::string> pin;
    relay.got.wait([&](const auto& v) {
        // Starts again at zero for each look, because the predicate is handed the whole record
        // again. The count goes up only for a connect to this target, as the && stops before
        // seen++ otherwise: nth = 1 skips the first match and takes the second.
        std::size_t seen = 0;
        for (const auto& m : v) {
            if (m.binary) continue;
            const Json j = Json::parse(m.data);
            if (j.value("type", "") == "connect" && j.value("target", "") == target && seen++ == nth) {
                pin = j.value("pin", "");
                return true;
            }
        }
        return false;
    });
    return pin;
}

class SessionTest : public ::testing::Test {
protected:
    // A fixture member, so it outlives the relays and sessions that are local to a test body.
    TrustedCa tls;
};

TEST_F(SessionTest, OnlineCarriesIdPinAndPacket) {
    const std::pair<Json, std::string> cases[] = {
        {Json{{"type", "ready"}, {"device_id", "D-1"}}, R"("free")"},
        {Json{{"type", "ready"}, {"device_id", "D-1"}, {"packet", "pro"}}, R"("pro")"},
    };
    // The first row names no packet and must be reported as "free"; the second shows that a named
    // one is passed through.
    for (const auto& [ready, packet] : cases) {
        // The relay is declared before the run here and in the tests below, so the session is shut
        // down and joined while its relay still exists.
        ScriptedRelay relay(tls, ready);
        SessionRun run(relay.service->port());
        // Read before start() and compared again at the end: the PIN exists from construction on
        // and going online does not change it. No leading zero means the range is 100000 to
        // 999999, so it stays six digits even if handled as a number.
        const std::string pin = run.session->my_pin();
        ASSERT_EQ(pin.size(), 6u);
        EXPECT_NE(pin[0], '0');
        EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
        run.start();
        EXPECT_TRUE(
            run.saw(R"({"ev": "online", "device_id": "D-1", "pin": ")" + pin + R"(", "packet": )" + packet + "}"));
        EXPECT_EQ(run.session->device_id(), "D-1");
        EXPECT_EQ(run.session->my_pin(), pin);
    }
}

TEST_F(SessionTest, OperationsBeforeStartRaiseAndChangeNothing) {
    // Declared before the session, whose callback refers to it.
    Recorder<std::string> events;
    Session s(Creds{"d", "t"}, [&](const Json& ev) { events.add(ev.dump()); });
    // The checks below show that a failed call leaves nothing behind: connect_to throws before it
    // stores the peer or reports "connecting". send_input is different, it quietly drops input
    // while there is no session, so a front end may pass on mouse moves at any time.
    EXPECT_THROW(s.connect_to("T", "123456"), std::runtime_error);
    EXPECT_THROW(s.answer(true), std::runtime_error);
    EXPECT_THROW(s.answer(false), std::runtime_error);
    EXPECT_THROW(s.end(), std::runtime_error);
    EXPECT_NO_THROW(s.send_input(Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}));
    EXPECT_FALSE(s.get_frame());
    EXPECT_FALSE(s.peer_id());
    EXPECT_FALSE(s.role());
    EXPECT_EQ(events.size(), 0u);
}

TEST_F(SessionTest, RefusedOfflineAndErrorResetThenNote) {
    const std::pair<Json, std::string> cases[] = {
        {Json{{"type", "rejected"}}, "อีกฝ่ายปฏิเสธการเชื่อมต่อ"},
        {Json{{"type", "offline"}}, "เครื่องปลายทางไม่ออนไลน์"},
        {Json{{"type", "error"}, {"error", "target busy"}}, "target busy"},
        {Json{{"type", "error"}}, "ผิดพลาด"},
        {Json{{"type", "error"}, {"error", ""}}, ""},
    };
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    std::size_t nth = 0;
    // One session runs through all the rows, so each also shows that the failure before it left
    // the session able to ask again. An error without text gets the general note, while an empty
    // text is kept as empty.
    for (const auto& [msg, note] : cases) {
        SCOPED_TRACE(msg.dump());
        // Marks where this row's events begin. In the first row only "online" is recorded, so
        // before is 1 and the row's three events are 1, 2 and 3: connecting, reset, note. The
        // reset has to precede the note, or a front end that clears its screen on reset would wipe
        // the message.
        const std::size_t before = run.events.size();
        run.session->connect_to("T-9", "123456");
        // Waiting for the connect message keeps the script honest: the relay answers a request it
        // really got. Since all rows use the same target, nth picks this row's message and not an
        // earlier one.
        const auto pin = connect_pin(relay, "T-9", nth++);
        ASSERT_TRUE(pin);
        EXPECT_TRUE(is_pin_proof_opening(*pin));
        EXPECT_EQ(pin->find("123456"), std::string::npos);
        EXPECT_EQ(run.session->peer_id(), "T-9");
        conn->send_json(msg);
        ASSERT_TRUE(run.events.wait_count(before + 3));
        const auto ev = run.events.items();
        EXPECT_EQ(ev[before], R"({"ev": "connecting", "peer": "T-9"})");
        EXPECT_EQ(ev[before + 1], R"({"ev": "reset"})");
        EXPECT_EQ(ev[before + 2], write_json(Json{{"ev", "note"}, {"text", note}}));
        EXPECT_FALSE(run.session->peer_id());
    }
}

TEST_F(SessionTest, WrongPinIsRefusedAndOnlyCounted) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    const std::string pin = run.session->my_pin();
    // Near misses of the real PIN: one that cannot occur because of its leading zero, one digit
    // short, one digit long, a number instead of text, and the PIN inside quotation marks, as in
    // "\"482915\"", which is eight characters and not six.
    const Json wrong_pins[] = {"000000", pin.substr(0, 5), pin + "0", 123456, Json(pin).dump()};
    unsigned count = 0;
    for (const auto& wrong : wrong_pins) {
        SCOPED_TRACE(wrong.dump());
        // Taken before sending, since the same refusal text comes for every row. Waiting for
        // exactly one more text message ties the answer to this request, which got_text() could
        // not do.
        const std::size_t rejects = relay.texts().size();
        conn->send_json(Json{{"type", "incoming"}, {"from", "intruder"}, {"pin", wrong}});
        ASSERT_TRUE(relay.got.wait([&](const auto& v) {
            return static_cast<std::size_t>(
                       std::count_if(v.begin(), v.end(), [](const auto& m) { return !m.binary; })) == rejects + 1;
        }));
        // The reason lets the relay count guesses against this device.
        EXPECT_EQ(relay.texts().back(), R"({"type": "reject", "reason": "pin"})");
        EXPECT_TRUE(run.saw(write_json(Json{{"ev", "wrong-pin"}, {"count", ++count}})));
    }
    // Five rows, five guesses. A refused request also never becomes the peer, so a front end has
    // nobody to show.
    EXPECT_EQ(run.session->wrong_pins(), 5u);
    EXPECT_FALSE(run.session->peer_id());

    conn->send_json(Json{{"type", "incoming"}, {"from", "friend"}, {"pin", pin}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "friend", "pake": false})"));
    EXPECT_EQ(run.session->peer_id(), "friend");
    // A request with no PIN member at all is not a wrong guess: it reaches the user like one with
    // the right PIN, and it replaces the peer of the request before it.
    conn->send_json(Json{{"type", "incoming"}, {"from", "no-pin"}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "no-pin", "pake": false})"));
    EXPECT_EQ(run.session->peer_id(), "no-pin");
    // Refusing by hand neither clears peer_id() nor reports an event. The size is taken before the
    // call and compared once the refusal has arrived at the relay.
    const auto events = run.events.size();
    run.session->answer(false);
    ASSERT_TRUE(relay.got_text(R"({"type": "reject"})"));  // the user's own refusal says no reason
    EXPECT_EQ(run.session->peer_id(), "no-pin");
    EXPECT_EQ(run.events.size(), events);
    // The name sent along with a wrong PIN must not reach the front end in any event.
    for (const auto& e : run.events.items()) EXPECT_EQ(e.find("intruder"), std::string::npos);
}

TEST_F(SessionTest, ANewPinRetiresTheOldOneAndAnAcceptedSessionClearsTheCount) {
    ScriptedRelay relay(tls);
    // The accept at the end starts sharing, so the fake screen and input stand in for a display
    // the test machine may not have.
    SessionRun run(relay.service->port(), {}, /*fake_devices=*/true);
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    const std::string old_pin = run.session->my_pin();
    conn->send_json(Json{{"type", "incoming"}, {"from", "X"}, {"pin", "000000"}});
    ASSERT_TRUE(run.saw(R"({"ev": "wrong-pin", "count": 1})"));

    // A new PIN has three effects, checked below: the front end is told, the relay is told, and
    // the guesses counted against the old PIN are dropped.
    run.session->new_pin();
    const std::string pin = run.session->my_pin();
    EXPECT_NE(pin, old_pin);
    EXPECT_TRUE(run.saw(write_json(Json{{"ev", "new-pin"}, {"pin", pin}})));
    EXPECT_TRUE(relay.got_text(R"({"type": "new-pin"})"));  // the relay's guard starts again too
    EXPECT_EQ(run.session->wrong_pins(), 0u);

    conn->send_json(Json{{"type", "incoming"}, {"from", "X"}, {"pin", old_pin}});
    ASSERT_TRUE(run.saw(R"({"ev": "wrong-pin", "count": 1})"));
    EXPECT_TRUE(relay.got_text(R"({"type": "reject", "reason": "pin"})"));

    // The peer's key goes ahead of the request because answer(true) throws without one.
    const auto peer = make_keys();
    conn->send_json(Json{{"type", "key"}, {"pub", peer.pub_b64}});
    conn->send_json(Json{{"type", "incoming"}, {"from", "P"}, {"pin", pin}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "P", "pake": false})"));
    // Accepting also sets the count back and reports it as 0, so a front end showing a warning
    // about wrong PINs can take it down.
    run.session->answer(true);
    EXPECT_TRUE(run.saw(R"({"ev": "wrong-pin", "count": 0})"));
    EXPECT_EQ(run.session->wrong_pins(), 0u);
}

TEST(IncomingPin, OnlyAPinThatIsNotTheSameTextIsRefused) {
    const struct {
        Json msg;
        bool refused;
    } cases[] = {
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", "123456"}}, false},
        {Json{{"type", "incoming"}, {"from", "X"}}, false},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", "123457"}}, true},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", "1234567"}}, true},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", "12345"}}, true},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", ""}}, true},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", 123456}}, true},
        {Json{{"type", "incoming"}, {"from", "X"}, {"pin", nullptr}}, true},
    };
    // The comparison is of text, not of value: the number 123456 is refused although its digits
    // agree. A missing member passes, but one that is present and null or empty is refused, so the
    // two must not be folded together by a default value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.dump());
        EXPECT_EQ(incoming_pin_refused(c.msg, "123456"), c.refused);
    }
}

TEST_F(SessionTest, ARaisingCallbackDoesNotDisturbTheEngine) {
    ScriptedRelay relay(tls);
    // Atomic because the callback runs on the session's side while the test reads it here, and
    // declared before the run because the callback refers to it.
    std::atomic<int> calls{0};
    SessionRun run(relay.service->port(), [&](const Json&) {
        ++calls;
        throw std::runtime_error("front end bug");
    });
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    // Sent in the clear so that the whole connect message is known in advance; a PIN proof's
    // opening could not be compared as fixed text.
    run.session->connect_to("T-1", "111111", /*pin_in_clear=*/true);
    EXPECT_TRUE(relay.got_text(R"({"type": "connect", "target": "T-1", "pin": "111111"})"));
    relay.conn()->send_json(Json{{"type", "rejected"}});
    // The four are online, connecting, reset and note.
    ASSERT_TRUE(run.events.wait_count(4));
    // The record gets an event before the throwing callback is called, so four recorded events do
    // not yet mean four calls. This gives the last one up to 1 s.
    for (int i = 0; i < 100 && calls.load() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 4);
    // A second connection would mean that an exception from the front end had escaped into the
    // relay loop and ended its cycle.
    EXPECT_EQ(relay.conns.size(), 1u);  // no reconnect
}

TEST_F(SessionTest, AnswerWithoutPeerKeyRefusesAndRaises) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    relay.conn()->send_json(Json{{"type", "incoming"}, {"from", "P"}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "P", "pake": false})"));
    EXPECT_THROW(run.session->answer(true), std::runtime_error);
    // The requester hears a refusal, never an accept it would wait on for frames.
    EXPECT_TRUE(relay.got_text(R"({"type": "reject"})"));
    EXPECT_FALSE(run.session->role());
    EXPECT_FALSE(run.session->key());
    // Absence cannot be waited for, so this leaves time for a stray accept or frame to arrive
    // before the record is searched.
    std::this_thread::sleep_for(200ms);
    for (const auto& t : relay.texts()) EXPECT_NE(t, R"({"type": "accept"})");
    for (const auto& e : run.events.items()) EXPECT_EQ(e.find("controlled"), std::string::npos);
    const auto got = relay.got.items();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.binary; }), 0);
}

TEST_F(SessionTest, AnswerDerivesTheKeyBeforeAccepting) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port(), {}, /*fake_devices=*/true);
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    const auto peer = make_keys();
    conn->send_json(Json{{"type", "key"}, {"pub", peer.pub_b64}});
    conn->send_json(Json{{"type", "incoming"}, {"from", "P"}, {"pin", run.session->my_pin()}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "P", "pake": false})"));
    run.session->answer(true);
    ASSERT_TRUE(run.saw(session_event("controlled", "P", *run.session, peer.pub_b64)));
    EXPECT_TRUE(relay.got_text(R"({"type": "accept"})"));
    EXPECT_EQ(run.session->role(), "controlled");
    // Worked out from the other side, with the peer's private key and this end's public one.
    // Equality shows both ends reach the same key without it being sent.
    const SessionKey key = derive_key(peer.priv, run.session->my_pub());
    EXPECT_EQ(run.session->key(), key);
    // Frames follow the accept, each sealed with the key both ends derive.
    ASSERT_TRUE(relay.got.wait(
        [](const auto& v) { return std::any_of(v.begin(), v.end(), [](const auto& m) { return m.binary; }); }));
    // One copy for both searches: each call to items() gives a separate list, and positions from
    // two lists could not be compared.
    const auto got = relay.got.items();
    const auto accept = std::find_if(got.begin(), got.end(),
                                     [](const auto& m) { return !m.binary && m.data == R"({"type": "accept"})"; });
    const auto frame = std::find_if(got.begin(), got.end(), [](const auto& m) { return m.binary; });
    EXPECT_LT(accept - got.begin(), frame - got.begin());
    const Bytes jpeg = decrypt(key, bytes_of(frame->data));
    // Checked before indexing. FF D8 is how a JPEG begins, so the first message was a picture
    // sealed with the session key.
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
}

TEST_F(SessionTest, ShareLoopWithoutAnInputFacilityReportsAndSendsNothing) {
    ScopedEnv env;
    // Set before the session exists, and the run below leaves fake_devices off, so the real input
    // facility is tried and fails.
    env.set("DISPLAY", ":4999");  // no such display: the injector cannot be made
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    conn->send_json(Json{{"type", "key"}, {"pub", make_keys().pub_b64}});
    conn->send_json(Json{{"type", "incoming"}, {"from", "P"}, {"pin", run.session->my_pin()}});
    ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "P", "pake": false})"));
    ::testing::internal::CaptureStdout();
    // Capturing starts before this call, since the share loop starts with it and may print at
    // once.
    run.session->answer(true);
    // Matched by its beginning only, because the peer's key was not kept and so the code in the
    // event is not known here.
    EXPECT_TRUE(run.events.wait([](const auto& v) {
        return std::any_of(v.begin(), v.end(),
                           [](const std::string& e) { return e.rfind(R"({"ev": "controlled")", 0) == 0; });
    }));
    // Long enough for a loop that kept trying to print again; exactly one line shows that it
    // reported once and stopped.
    std::this_thread::sleep_for(300ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("share err: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    const auto got = relay.got.items();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.binary; }), 0);
    EXPECT_TRUE(run.session->key());  // the session itself goes on
}

TEST_F(SessionTest, ViewerKeepsFramesDropsInputAndSealsItsInput) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    const auto peer = make_keys();
    // No fake devices are needed in this run: a viewer opens neither a screen nor an input
    // facility.
    run.session->connect_to("T-2", "222222", /*pin_in_clear=*/true);
    // The key has to come before "accepted", which cannot be handled without it and would cost the
    // connection.
    conn->send_json(Json{{"type", "key"}, {"pub", peer.pub_b64}});
    conn->send_json(Json{{"type", "accepted"}});
    ASSERT_TRUE(run.saw(session_event("viewing", "T-2", *run.session, peer.pub_b64)));
    EXPECT_EQ(run.session->role(), "viewer");
    const SessionKey key = derive_key(peer.priv, run.session->my_pub());
    EXPECT_EQ(run.session->key(), key);

    auto seal_text = [&](const std::string& s) { return text_of(encrypt(key, bytes_of(s))); };
    // Polls for up to 2 s (200 times 10 ms), as frames arrive on another thread. The text for
    // failure is one that no frame here contains, so a timeout shows up plainly in the comparison.
    auto wait_frame = [&] {
        for (int i = 0; i < 200; ++i) {
            if (auto f = run.session->get_frame()) return text_of(*f);
            std::this_thread::sleep_for(10ms);
        }
        return std::string("(none)");
    };
    // Each frame kept is acknowledged at once with a receipt naming it; nothing else is.
    std::vector<std::string> acks_wanted;
    // Sealed once, and the same blob is both sent and used for the receipt: the frame's number is
    // taken from the sealed bytes, and sealing the text again would give different ones because of
    // the random nonce.
    auto send_frame = [&](const std::string& s) {
        const std::string blob = seal_text(s);
        acks_wanted.push_back(write_json(sealed::frame_ack(sealed::frame_number(bytes_of(blob)))));
        conn->send_binary(blob);
    };
    send_frame("\xff\xd8 jpeg bytes");
    EXPECT_EQ(wait_frame(), "\xff\xd8 jpeg bytes");
    EXPECT_FALSE(run.session->get_frame());                              // taken
    conn->send_binary(seal_text(R"({"t": "mm", "x": 0.5, "y": 0.5})"));  // a viewer applies no input: dropped
    conn->send_binary(seal_text("[1, 2]"));                              // JSON that is no picture: dropped
    conn->send_binary(seal_text(R"({"t": "zz"})"));                      // an object of no kind it takes: dropped
    conn->send_binary(seal_text(R"({"t": "ack", "f": 1})"));             // receipts are the sharing end's
    conn->send_binary(text_of(encrypt(SessionKey{}, bytes_of("other key"))));
    // Starts with the byte that marks a file chunk but is only six bytes long. The escape ends at
    // the "s", which is no hex digit, so the first byte is 0x46.
    conn->send_binary("\x46short");
    send_frame("after");
    EXPECT_EQ(wait_frame(), "after");  // the ones that did not open were dropped

    for (int i = 0; i < 40; ++i) run.session->send_input(Json{{"t", "kd"}, {"k", "a"}});
    // The 42 are 40 inputs and 2 receipts, one for each send_frame(). A receipt for any of the six
    // messages in between would break the count or the comparison of receipts below.
    ASSERT_TRUE(relay.got.wait(
        [](const auto& v) { return std::count_if(v.begin(), v.end(), [](const auto& m) { return m.binary; }) == 42; }));
    std::vector<std::string> acks;
    int inputs = 0;
    for (const auto& m : relay.got.items()) {
        if (!m.binary) continue;
        // A receiver takes a message beginning with 0x46 for a file chunk, so sealing must avoid
        // that first byte. A random one would hit it once in 256 times, which over 42 messages is
        // a failure here in roughly 15% of runs.
        EXPECT_NE(static_cast<unsigned char>(m.data[0]), 0x46);
        // Receipts and inputs are sent from different threads, so their order relative to each
        // other is not fixed. They are sorted by content, and only the receipts are compared in
        // order.
        const std::string text = text_of(decrypt(key, bytes_of(m.data)));
        if (text.rfind(R"({"t": "ack")", 0) == 0)
            acks.push_back(text);
        else if (text == R"({"t": "kd", "k": "a"})")
            ++inputs;
        else
            ADD_FAILURE() << "unexpected: " << text;
    }
    EXPECT_EQ(acks, acks_wanted);
    EXPECT_EQ(inputs, 40);
    // The lone byte FF is not valid UTF-8 and cannot be written as JSON. The caller gets the
    // exception; nothing is sent in a damaged form.
    EXPECT_THROW(run.session->send_input(Json{{"t", "ty"}, {"s", "\xff"}}), std::exception);

    // Sent ahead of "ended" on the same connection and left untaken, so the empty slot checked
    // below shows that a reset throws away a picture nobody fetched.
    conn->send_binary(seal_text("late"));
    conn->send_json(Json{{"type", "ended"}});
    ASSERT_TRUE(run.saw(R"({"ev": "reset"})"));
    EXPECT_FALSE(run.session->key());
    EXPECT_FALSE(run.session->role());
    EXPECT_FALSE(run.session->get_frame());
}

// Each row leaves no request waiting when the owner accepts.
TEST_F(SessionTest, AnAcceptWithNoRequestWaitingIsRefused) {
    const struct {
        const char* name;
        bool incoming;
        bool refused_first;
        bool ended;
    } cases[] = {
        {"no request came", false, false, false},
        {"the request was already answered", true, true, false},
        {"the requester ended before the answer", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay and session for each row, so no request or answer carries over from the row
        // before.
        ScriptedRelay relay(tls);
        SessionRun run(relay.service->port(), {}, /*fake_devices=*/true);
        run.start();
        ASSERT_TRUE(run.saw(run.online()));
        auto conn = relay.conn();
        conn->send_json(Json{{"type", "key"}, {"pub", make_keys().pub_b64}});
        if (c.incoming) {
            conn->send_json(Json{{"type", "incoming"}, {"from", "P"}, {"pin", run.session->my_pin()}});
            ASSERT_TRUE(run.saw(R"({"ev": "incoming", "from": "P", "pake": false})"));
        }
        // The refusal uses the request up. peer_id() still names the requester after it, so that
        // value cannot tell whether a request is waiting.
        if (c.refused_first) run.session->answer(false);
        if (c.ended) {
            conn->send_json(Json{{"type", "ended"}});
            ASSERT_TRUE(run.saw(R"({"ev": "reset"})"));
        }
        EXPECT_THROW(run.session->answer(true), std::runtime_error);
        EXPECT_FALSE(run.session->role());
        EXPECT_FALSE(run.session->key());
        // Time for an accept sent by mistake to reach the relay's record.
        std::this_thread::sleep_for(100ms);
        for (const auto& t : relay.texts()) EXPECT_NE(t, R"({"type": "accept"})");
    }
}

TEST_F(SessionTest, EverySessionGetsAFreshKeyPairAndForgetsThePeersKey) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port(), {}, /*fake_devices=*/true);
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    auto conn = relay.conn();
    std::vector<SessionKey> keys;
    for (int i = 0; i < 2; ++i) {
        // A new peer key in each round, as the session drops the old one when it ends and could
        // not accept again without another.
        const auto peer = make_keys();
        conn->send_json(Json{{"type", "key"}, {"pub", peer.pub_b64}});
        conn->send_json(Json{{"type", "incoming"}, {"from", "P"}, {"pin", run.session->my_pin()}});
        // Both rounds produce the same event text, so saw() would return at once in the second
        // round on the first one's event. Counting up to i + 1 waits for the new one.
        ASSERT_TRUE(run.events.wait([&](const auto& v) {
            return std::count(v.begin(), v.end(), std::string(R"({"ev": "incoming", "from": "P", "pake": false})")) ==
                   i + 1;
        }));
        run.session->answer(true);
        // Read right after the accept: the key is set by the time answer() returns, and end()
        // below clears it.
        keys.push_back(*run.session->key());
        const std::string pub = run.session->my_pub();
        run.session->end();
        // The new public key is announced at once, and the old peer key is gone.
        EXPECT_NE(run.session->my_pub(), pub);
        EXPECT_TRUE(relay.got_text(write_json(Json{{"type", "key"}, {"pub", run.session->my_pub()}})));
        EXPECT_FALSE(run.session->peer_pub());
    }
    EXPECT_NE(keys[0], keys[1]);
}

// An accept and the requester's end at the same moment: whichever comes first, the end
// wins and nothing is left controlled or sharing.
TEST_F(SessionTest, AnAcceptRacingTheEndNeverOutlivesIt) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port(), {}, /*fake_devices=*/true);
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    for (int i = 0; i < 200; ++i) {
        // The messages are handed straight to the handler on this thread, not through the relay,
        // so the end falls close to the accept below. The session is online all the same, because
        // answer() throws without a connection.
        SessionTestAccess::control(*run.session, Json{{"type", "key"}, {"pub", make_keys().pub_b64}});
        SessionTestAccess::control(*run.session,
                                   Json{{"type", "incoming"}, {"from", "P"}, {"pin", run.session->my_pin()}});
        // The exception is expected when the end comes first and no request is left. It must be
        // caught inside the thread, where an escaping one would end the whole program.
        std::thread owner([&] {
            try {
                run.session->answer(true);
            } catch (const std::runtime_error&) {
            }
        });
        SessionTestAccess::control(*run.session, Json{{"type", "ended"}});
        // Joined before the assertions, which return from the test on failure: destroying a thread
        // that is still joinable would terminate the program.
        owner.join();
        ASSERT_FALSE(run.session->role()) << "round " << i;
        ASSERT_FALSE(run.session->key()) << "round " << i;
    }
}

// What lets two users notice a relay that swapped the public keys: each end's code comes
// from its own key and the one it received.
TEST_F(SessionTest, TheVerificationCodesDifferWhenTheRelaySwapsTheKeys) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "keys swapped" : "keys passed on");
        ScriptedRelay relay_a(tls), relay_b(tls);
        // Declared before both runs, whose callbacks refer to it. Only events with a code are
        // kept, one from each end, and their order does not matter as they are only compared with
        // each other.
        Recorder<Json> codes;
        auto record = [&](const Json& ev) {
            if (ev.contains("code")) codes.add(ev["code"]);
        };
        SessionRun a(relay_a.service->port(), record, /*fake_devices=*/true);
        SessionRun b(relay_b.service->port(), record, /*fake_devices=*/true);
        a.start();
        b.start();
        ASSERT_TRUE(a.saw(a.online()));
        ASSERT_TRUE(b.saw(b.online()));
        // With the keys passed on, one end computes from (a, b) and the other from (b, a), which
        // agree. Swapped, they compute from (a, x) and (b, y), with x and y two unrelated new
        // keys.
        const std::string a_gets = swapped ? make_keys().pub_b64 : b.session->my_pub();
        const std::string b_gets = swapped ? make_keys().pub_b64 : a.session->my_pub();
        b.session->connect_to("A", a.session->my_pin(), /*pin_in_clear=*/true);
        relay_a.conn()->send_json(Json{{"type", "key"}, {"pub", a_gets}});
        relay_a.conn()->send_json(Json{{"type", "incoming"}, {"from", "B"}, {"pin", a.session->my_pin()}});
        ASSERT_TRUE(a.saw(R"({"ev": "incoming", "from": "B", "pake": false})"));
        a.session->answer(true);
        relay_b.conn()->send_json(Json{{"type", "key"}, {"pub", b_gets}});
        relay_b.conn()->send_json(Json{{"type", "accepted"}});
        ASSERT_TRUE(codes.wait_count(2));
        const auto got = codes.items();
        EXPECT_EQ(got[0].get<std::string>().size(), 6u);
        // One line for both cases: the codes must be equal exactly when the keys were not swapped.
        EXPECT_EQ(got[0] == got[1], !swapped);
    }
}

TEST(VerificationCode, BothOrdersGiveTheSameSixDigitsAndAnyOtherKeyChangesThem) {
    for (int i = 0; i < 50; ++i) {
        const auto a = make_keys().pub_b64, b = make_keys().pub_b64, c = make_keys().pub_b64;
        const std::string code = verification_code(a, b);
        EXPECT_EQ(code, verification_code(b, a));
        EXPECT_EQ(code.size(), 6u);
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
        // Replacing either key must show, whichever side it stands on. Six digits leave a small
        // chance of equal codes: over these 100 comparisons about 1 in 10,000, if codes are spread
        // evenly.
        EXPECT_NE(code, verification_code(a, c));
        EXPECT_NE(code, verification_code(c, b));
    }
}

TEST_F(SessionTest, AcceptedWithoutAKeyCostsAReconnect) {
    ScriptedRelay relay(tls);
    SessionRun run(relay.service->port());
    run.start();
    ASSERT_TRUE(run.saw(run.online()));
    relay.conn()->send_json(Json{{"type", "accepted"}});
    // The message cannot be handled, which ends this relay cycle with an offline event; the
    // session then connects again by itself.
    ASSERT_TRUE(run.saw(R"({"ev": "offline", "error": "accepted without a public key from the peer"})"));
    EXPECT_TRUE(relay.conns.wait_count(2));
    // The role stays set across the reconnect although no key was ever made, so role() alone does
    // not show that a session is usable. key() does.
    EXPECT_EQ(run.session->role(), "viewer");
    EXPECT_FALSE(run.session->key());
}

TEST_F(SessionTest, OfflineErrorIsCutToEightyCodePoints) {
    std::string thai;
    for (int i = 0; i < 100; ++i) thai += "ก";
    const std::string url = "http://" + thai;
    // No relay is needed: the address is refused before any connection is tried, as it is not a
    // wss one.
    FakeService service(tls.cert.cert, tls.cert.key, [&](const HttpRequest&) {
        return HttpReply{200, Json{{"ticket", "T"}, {"relay_url", url}}.dump()};
    });
    SessionRun run(service.port());
    run.start();
    ASSERT_TRUE(run.events.wait_count(1));
    // Only the first event is read, because the session keeps retrying and may add more of the
    // same.
    const Json ev = Json::parse(run.events.items()[0]);
    const std::string full = "relay_url is not a wss URL: " + url;
    EXPECT_EQ(ev["ev"], "offline");
    EXPECT_EQ(ev["error"], first_code_points(full, 80));
    EXPECT_EQ(ev["error"].get<std::string>(), "relay_url is not a wss URL: http://" + thai.substr(0, 3 * 45));
}

}  // namespace
}  // namespace tovrel::test
