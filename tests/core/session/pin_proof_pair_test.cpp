// Two sessions paired through a relay that is honest, strips the PIN proof or swaps the
// public keys: the PIN proves the key exchange, a wrong PIN or a swap gets no session and
// counts as a guess, and no byte the relay got holds the PIN.
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto/verification_code.hpp"
#include "core/session/session.hpp"
#include "fake_devices.hpp"
#include "fake_pairing_relay.hpp"
#include "net_test_env.hpp"

namespace tovrel::test {
namespace {

using Mode = FakePairingRelay::Mode;

struct End {
    Recorder<std::string> events;
    std::unique_ptr<Session> session;
    std::thread thread;

    explicit End(int service_port) {
        SessionOptions options;
        options.service = quick_client(service_port);
        options.timings.retry_wait = 200ms;
        options.timings.ready_wait = 2s;
        options.open_capture = [] { return std::make_unique<FakeCapture>(); };
        options.open_input = [] { return std::make_unique<FakeInput>(std::make_shared<InputLog>()); };
        session = std::make_unique<Session>(
            Creds{"dev", "tok"}, [this](const Json& ev) { events.add(write_json(ev)); }, options);
        thread = std::thread([this] { session->start(); });
    }
    ~End() {
        session->shutdown();
        thread.join();
    }
    bool saw(const std::string& ev, std::chrono::milliseconds limit = 5s) const {
        return events.wait([&](const auto& v) { return std::find(v.begin(), v.end(), ev) != v.end(); }, limit);
    }
    bool saw_kind(const std::string& ev) const {
        const auto v = events.items();
        return std::any_of(v.begin(), v.end(),
                           [&](const std::string& e) { return e.find(R"("ev": ")" + ev + "\"") != e.npos; });
    }
    bool online() const {
        return events.wait([](const auto& v) { return !v.empty() && v[0].rfind(R"({"ev": "online")", 0) == 0; });
    }
    bool got_frame() const {
        for (int i = 0; i < 300; ++i) {
            if (session->get_frame()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

struct Pair {
    TrustedCa tls;
    FakePairingRelay relay;
    End a, b;  // a asks b
    explicit Pair(Mode mode) : relay(tls, mode), a(relay.service_port()), b(relay.service_port()) {
        EXPECT_TRUE(a.online());
        EXPECT_TRUE(b.online());
    }
    std::string session_event(const char* ev, End& self, End& peer, bool pake) {
        return write_json(Json{{"ev", ev},
                               {"peer", peer.session->device_id()},
                               {"code", verification_code(self.session->my_pub(), peer.session->my_pub())},
                               {"pake", pake}});
    }
    std::string incoming(bool pake) {
        return write_json(Json{{"ev", "incoming"}, {"from", a.session->device_id()}, {"pake", pake}});
    }
    std::string refused() { return write_json(Json{{"ev", "note"}, {"text", "อีกฝ่ายปฏิเสธการเชื่อมต่อ"}}); }
};

// Every form of the PIN we could think of a client slipping out: its digits as text, in
// groups, as UTF-16, as hex, as a number in little or big endian, and in base64 at each
// of the three alignments (text only: in the random bytes of sealed frames a 4-character
// run would turn up by chance).
std::vector<std::pair<std::string, bool>> pin_forms(const std::string& pin) {
    std::vector<std::pair<std::string, bool>> forms;  // form, also searched in binary messages
    forms.emplace_back(pin, true);
    forms.emplace_back(pin.substr(0, 3) + " " + pin.substr(3), true);
    forms.emplace_back(pin.substr(0, 3) + "-" + pin.substr(3), true);
    std::string le, be, hex;
    for (char c : pin) {
        le += c, le += '\0';
        be += '\0', be += c;
        static const char digits[] = "0123456789abcdef";
        hex += digits[static_cast<unsigned char>(c) >> 4], hex += digits[c & 15];
    }
    forms.emplace_back(le, true);
    forms.emplace_back(be, true);
    forms.emplace_back(hex, true);
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(pin));
    forms.emplace_back(std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16)}, false);
    forms.emplace_back(std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)}, false);
    for (std::size_t pad = 0; pad < 3; ++pad) {
        const std::string padded = std::string(pad, 'x') + pin;
        const std::string b64 = base64_encode(Bytes(padded.begin(), padded.end()));
        // The characters that come from PIN bytes alone: whole 3-byte groups after the pad.
        std::string run;
        for (std::size_t g = 0; 3 * g + 3 <= padded.size(); ++g)
            if (3 * g >= pad) run += b64.substr(4 * g, 4);
        forms.emplace_back(run, false);
    }
    return forms;
}

void expect_pin_never_sent(const FakePairingRelay& relay, const std::string& pin) {
    const auto got = relay.received();
    ASSERT_FALSE(got.empty());
    for (const auto& [form, in_binary] : pin_forms(pin)) {
        for (const auto& m : got) {
            if (m.binary && !in_binary) continue;
            EXPECT_EQ(m.data.find(form), std::string::npos) << (m.binary ? "binary" : m.data);
        }
    }
}

TEST(PinProofPair, TheHonestPairProvesThePinAndTheRelayNeverSeesIt) {
    Pair p(Mode::honest);
    const std::string pin = p.b.session->my_pin();
    p.a.session->connect_to(p.b.session->device_id(), pin);
    ASSERT_TRUE(p.b.saw(p.incoming(true)));
    p.b.session->answer(true);
    ASSERT_TRUE(p.b.saw(p.session_event("controlled", p.b, p.a, true)));
    ASSERT_TRUE(p.a.saw(p.session_event("viewing", p.a, p.b, true)));
    EXPECT_EQ(p.a.session->key(), p.b.session->key());
    // Not the key X25519 alone would give: the PIN's proof is in it.
    EXPECT_NE(p.a.session->key(), derive_key(PrivateKey::generate(), p.b.session->my_pub()));
    EXPECT_TRUE(p.a.got_frame());
    p.a.session->end();
    ASSERT_TRUE(p.b.saw(R"({"ev": "reset"})"));
    expect_pin_never_sent(p.relay, pin);
    EXPECT_EQ(p.relay.wrong_pins().size(), 0u);
}

// A wrong PIN, and a relay that swaps both public keys though it passes the PIN proof on:
// the target refuses and the relay counts a guess, the requester sees what a wrong PIN
// shows, the target's user never sees the request and nothing is streamed.
TEST(PinProofPair, AWrongPinOrSwappedKeysGetNoSessionAndCountAsAGuess) {
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "keys swapped" : "wrong PIN");
        Pair p(swap ? Mode::swap_keys : Mode::honest);
        const std::string pin = p.b.session->my_pin();
        const std::string wrong = pin == "999999" ? "999998" : "999999";
        p.a.session->connect_to(p.b.session->device_id(), swap ? pin : wrong);
        ASSERT_TRUE(p.b.saw(R"({"ev": "wrong-pin", "count": 1})"));
        ASSERT_TRUE(p.relay.wrong_pins().wait_count(1));
        ASSERT_TRUE(p.a.saw(p.refused()));
        EXPECT_FALSE(p.b.saw_kind("incoming"));
        EXPECT_FALSE(p.a.session->key());
        EXPECT_FALSE(p.b.session->key());
        EXPECT_EQ(p.relay.binaries(), 0u);
        expect_pin_never_sent(p.relay, pin);
    }
}

// A relay that drops the PIN proof (one from before it) gets no session and no PIN. The
// older peers' way still works through it, when the user asks for it, and both ends say
// that session is the less protected kind: there the relay did get the PIN.
TEST(PinProofPair, AStrippingRelayGetsNothingUntilTheUserSendsThePinInTheClear) {
    Pair p(Mode::strip_pake);
    const std::string pin = p.b.session->my_pin();
    p.a.session->connect_to(p.b.session->device_id(), pin);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(p.b.saw_kind("incoming"));
    EXPECT_FALSE(p.a.saw_kind("viewing"));
    expect_pin_never_sent(p.relay, pin);

    p.a.session->connect_to(p.b.session->device_id(), pin, /*pin_in_clear=*/true);
    ASSERT_TRUE(p.b.saw(p.incoming(false)));
    p.b.session->answer(true);
    ASSERT_TRUE(p.b.saw(p.session_event("controlled", p.b, p.a, false)));
    ASSERT_TRUE(p.a.saw(p.session_event("viewing", p.a, p.b, false)));
    EXPECT_TRUE(p.a.got_frame());
    const auto got = p.relay.received();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& m) { return m.data.find(pin) != m.data.npos; }));
}

}  // namespace
}  // namespace tovrel::test
