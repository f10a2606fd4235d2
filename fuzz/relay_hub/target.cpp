// The relay's pairing rules under any sequence of admissions, messages, departures and
// time. Four connection slots; a script of lines:
//   admit SLOT DEVICE_ID    a new connection in SLOT is admitted as DEVICE_ID (nine digits,
//                           as the ticket book hands them out; anything else is skipped)
//   text SLOT MESSAGE       a text message from SLOT's connection
//   bin SLOT BYTES          a binary message from SLOT's connection
//   leave SLOT              SLOT's connection closes
//   sweep SECONDS           time passes, then the hub sweeps
// Checked: nothing reaches a connection after it has left; every text sent is a JSON
// object with a text `type`; ready comes first and once; chat carries the sender's ID;
// a connection the hub closes really goes; once all have left, no device stays online.
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "server/base/clock.hpp"
#include "server/hub/relay_hub.hpp"
#include "server/registry/device_registry.hpp"

using namespace tovrel;

namespace {

class FakePeer : public RelayPeer {
public:
    void deliver(RelayMessagePtr m) override {
        FUZZ_CHECK(!left);
        ++delivered;
        if (m->binary) return;
        const auto j = nlohmann::json::parse(m->data, nullptr, false);
        FUZZ_CHECK(j.is_object() && j.contains("type") && j["type"].is_string());
        const std::string type = j["type"];
        FUZZ_CHECK((type == "ready") == (delivered == 1));
        if (type == "chat") FUZZ_CHECK(j.contains("from") && j["from"].is_string());
    }
    void disconnect(std::string_view) override {
        FUZZ_CHECK(!left);
        closing = true;
    }
    bool left = false;
    bool closing = false;
    std::size_t delivered = 0;
};

constexpr std::size_t slots = 4;

struct World {
    ManualClock clock;
    RelayRules rules = [] {
        RelayRules r;
        r.connect_per_address = RateLimit{6, std::chrono::seconds(60)};
        r.backoff = BackoffRule{2, std::chrono::seconds(10), std::chrono::seconds(80)};
        r.request_timeout = std::chrono::seconds(30);
        return r;
    }();
    RelayHub hub{clock, rules, [](std::string_view) {}};
    std::shared_ptr<FakePeer> slot[slots];
    std::vector<std::shared_ptr<FakePeer>> all;

    void leave(const std::shared_ptr<FakePeer>& p) {
        if (!p || p->left) return;
        hub.leave(*p);
        p->left = true;
    }
    // Connections the hub asked to close go away, as the network layer makes them.
    void settle() {
        for (auto& p : all)
            if (p->closing) leave(p);
    }
};

std::size_t slot_of(std::string_view word) {
    return word.size() == 1 && word[0] >= '0' && word[0] < '0' + static_cast<int>(slots)
               ? static_cast<std::size_t>(word[0] - '0')
               : slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World w;
    fuzz::Lines lines(fuzz::as_text(data, size));
    std::string_view line;
    for (int steps = 0; steps < 256 && lines.next(line); ++steps) {
        const std::string_view op = fuzz::take_word(line);
        if (op == "sweep") {
            unsigned seconds = 0;
            std::from_chars(line.data(), line.data() + line.size(), seconds);
            w.clock.advance(std::chrono::seconds(seconds % 4000));
            w.hub.sweep();
            w.settle();
            continue;
        }
        const std::size_t s = slot_of(fuzz::take_word(line));
        if (s == slots) continue;
        auto& peer = w.slot[s];
        if (op == "admit") {
            if (!is_device_id(line)) continue;
            w.leave(peer);  // one connection per slot
            peer = std::make_shared<FakePeer>();
            w.all.push_back(peer);
            w.hub.admit(peer, std::string(line), "10.0.0." + std::to_string(s % 2));
            FUZZ_CHECK(peer->delivered == 1);
        } else if (!peer || peer->left) {
            continue;
        } else if (op == "text") {
            w.hub.on_text(*peer, make_text(std::string(line)));
        } else if (op == "bin") {
            w.hub.on_binary(*peer, std::make_shared<const RelayMessage>(RelayMessage{true, std::string(line)}));
        } else if (op == "leave") {
            w.leave(peer);
        }
        w.settle();
    }
    for (auto& p : w.all) w.leave(p);
    FUZZ_CHECK(w.hub.online() == 0);
    return 0;
}
