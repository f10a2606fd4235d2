#pragma once
// A relay that pairs two sessions as tovrel-server does, in one of three ways: honestly;
// stripping the PIN proof's messages, as a relay from before the proof does; or swapping
// both ends' public keys for its own, as a relay out to read the session would, though
// without the PIN. It keeps every message either end sent it, byte for byte.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/seal.hpp"
#include "fake_service.hpp"
#include "net_test_env.hpp"
#include "relay_standin.hpp"

namespace tovrel::test {

class FakePairingRelay {
public:
    enum class Mode { honest, strip_pake, swap_keys };

    FakePairingRelay(TrustedCa& tls, Mode mode)
        : mode_(mode),
          standin_(std::make_unique<RelayStandIn>(tls.cert.cert, tls.cert.key,
                                                  [this](const std::shared_ptr<StandInConn>& c) { serve(c); })),
          service_(ticket_service(tls, [this] { return standin_->url(); })) {}

    int service_port() const { return service_->port(); }
    // Everything the ends sent, text and binary alike, in arrival order.
    std::vector<StandInConn::Message> received() const { return got_.items(); }
    std::size_t binaries() const {
        const auto got = got_.items();
        return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.binary; }));
    }
    // Refusals the target gave for a wrong PIN: what tovrel-server's guard counts.
    const Recorder<std::string>& wrong_pins() const { return wrong_pins_; }

private:
    struct Device {
        std::shared_ptr<StandInConn> conn;
        std::string pub;  // as the device sent it
        std::string asking, asked_by, paired;
    };

    // The key `to` gets for `of`: in swap mode the relay's own, one per device.
    std::string key_for(const std::string& of) {
        if (mode_ != Mode::swap_keys) return devices_[of].pub;
        auto& k = substitutes_[of];
        if (k.empty()) k = make_keys().pub_b64;
        return k;
    }

    void send(const std::string& to, const Json& msg) {
        if (auto it = devices_.find(to); it != devices_.end()) it->second.conn->send_json(msg);
    }

    void serve(const std::shared_ptr<StandInConn>& c) {
        const std::string id = "10000000" + std::to_string(c->index + 1);
        if (!c->read()) return;  // hello
        {
            std::lock_guard lock(mu_);
            devices_[id].conn = c;
        }
        c->send_json(Json{{"type", "ready"}, {"device_id", id}});
        while (auto m = c->read()) {
            got_.add(*m);
            std::lock_guard lock(mu_);
            Device& d = devices_[id];
            if (m->binary) {
                if (!d.paired.empty()) devices_[d.paired].conn->send_binary(m->data);
                continue;
            }
            Json msg = Json::parse(m->data);
            const std::string type = msg.value("type", "");
            if (type == "key") {
                d.pub = msg.value("pub", "");
            } else if (type == "connect") {
                const std::string target = msg.value("target", "");
                if (!devices_.count(target)) {
                    send(id, Json{{"type", "offline"}});
                    continue;
                }
                d.asking = target;
                devices_[target].asked_by = id;
                send(target, Json{{"type", "key"}, {"pub", key_for(id)}});
                send(target, Json{{"type", "incoming"}, {"from", id}, {"pin", msg.value("pin", "")}});
            } else if (type == "pake") {
                if (mode_ == Mode::strip_pake) continue;
                if (mode_ == Mode::swap_keys && msg.contains("pub")) msg["pub"] = key_for(id);
                const std::string& other = !d.asking.empty() ? d.asking : d.asked_by;
                if (!other.empty()) send(other, msg);
            } else if (type == "accept" && !d.asked_by.empty()) {
                const std::string requester = std::exchange(d.asked_by, "");
                devices_[requester].asking.clear();
                d.paired = requester;
                devices_[requester].paired = id;
                send(requester, Json{{"type", "key"}, {"pub", key_for(id)}});
                send(requester, Json{{"type", "accepted"}});
            } else if (type == "reject" && !d.asked_by.empty()) {
                const std::string requester = std::exchange(d.asked_by, "");
                devices_[requester].asking.clear();
                send(requester, Json{{"type", "rejected"}});
                if (msg.value("reason", "") == "pin") wrong_pins_.add(id);
            } else if (type == "end") {
                for (std::string* other : {&d.paired, &d.asking, &d.asked_by}) {
                    if (other->empty()) continue;
                    Device& o = devices_[*other];
                    o.paired.clear();
                    o.asking.clear();
                    o.asked_by.clear();
                    send(*other, Json{{"type", "ended"}});
                    other->clear();
                }
            }
        }
    }

    Mode mode_;
    std::mutex mu_;
    std::map<std::string, Device> devices_;
    std::map<std::string, std::string> substitutes_;
    Recorder<StandInConn::Message> got_;
    Recorder<std::string> wrong_pins_;
    std::unique_ptr<RelayStandIn> standin_;
    std::unique_ptr<FakeService> service_;
};

}  // namespace tovrel::test
