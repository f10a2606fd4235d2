#include "server/hub/relay_hub.hpp"

#include "server/base/error_json.hpp"
#include "server/base/message_json.hpp"

#include <nlohmann/json.hpp>

#include <vector>

// Wire rules for the cases the clients leave open:
// - A device takes part in at most one thing at a time: one request it made,
//   one request made to it, or one session. A device that is asking, being
//   asked or in a session is busy: requests to it get error "busy".
// - connect first ends whatever the requester was doing (its session ends,
//   its pending request is withdrawn, a request waiting at it is refused), as
//   the client resets on any answer to it; then the request is checked.
// - The requester's key goes to the target before incoming, and the target's
//   key to the requester before accepted; later keys go to the current peer.
//   Without a key of its own a device can neither ask nor accept.
// - incoming carries the requester's PIN member as it came. From a current client that is
//   the opening of a PIN proof, not the PIN: the relay never learns the PIN. An older
//   client's PIN is compared by the target's client.
// - pake (the rest of the PIN proof) goes unchanged between the requester and the target
//   while the request waits, in both directions, and nowhere else; a larger one than a
//   proof ever needs is ignored.
// - A request waits at most request_timeout: then the requester gets error and
//   the target ended (which takes the request off its screen).
// - accept or reject with no request waiting: reject is ignored; accept is
//   ignored in a session (a second click) and answered with error otherwise.
// - end: in a session the peer gets ended; a pending request is withdrawn
//   (the target gets ended); a request waiting at this device is refused.
// - A device that goes away: its session peer gets ended, the target of its
//   request gets ended, the requester waiting on it gets offline.
// - Every request that reached its target and was not accepted counts as a
//   failure for that requester and target; refused attempts do not count.
// - A reject with reason "pin" (the target's client found the PIN wrong) also counts for
//   the target's PIN guard, whoever asked: while the guard is up, every request to the
//   target is answered with an error and the target hears nothing of it. The target's
//   accept or its new-pin (the owner drew a new PIN) clears the guard. A requester that
//   withdraws before the answer learns nothing of its guess, so only answers count.
// - Every binary message of a session goes to the peer unchanged and in the order sent,
//   whichever end sent it and whatever it holds, and in order with the sender's text.
// - Chat goes out with `from` set by the relay (a client cannot choose it) and
//   only `type`, `from` and a text `text`; file-meta and binary frames go out
//   unchanged; all of them only between the two devices of a session.
// - Unknown, malformed, oversized or misplaced messages are ignored.

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;

std::string simple(const char* type) { return std::string(R"({"type":")") + type + "\"}"; }

}  // namespace

RelayHub::RelayHub(const Clock& clock, RelayRules rules, LogSink log, std::shared_ptr<Metrics> metrics)
    : clock_(clock),
      rules_(rules),
      log_(std::move(log)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      connect_limiter_(clock, rules.connect_per_address),
      backoff_(clock, rules.backoff),
      pin_guard_(clock, rules.pin_guard) {}

RelayHub::Device* RelayHub::find(const std::string& device_id) {
    auto it = devices_.find(device_id);
    return it == devices_.end() ? nullptr : &it->second;
}

const std::string* RelayHub::id_of(const RelayPeer& peer) const {
    auto it = ids_.find(&peer);
    return it == ids_.end() ? nullptr : &it->second;
}

void RelayHub::send(Device& d, std::string text) { d.peer->deliver(make_text(std::move(text))); }

void RelayHub::admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id, const std::string& address) {
    std::lock_guard lock(mutex_);
    if (auto it = devices_.find(device_id); it != devices_.end()) {
        auto old = it->second.peer;
        release(device_id, it->second, true);
        ids_.erase(old.get());
        devices_.erase(it);
        old->disconnect("replaced by a newer connection");
        log_("device " + device_id + " reconnected from " + address + "; older connection closed");
    }
    Device& d = devices_[device_id];
    d.peer = peer;
    d.address = address;
    ids_[peer.get()] = device_id;
    Json ready;
    ready["type"] = "ready";
    ready["device_id"] = device_id;
    ready["packet"] = "free";
    send(d, ready.dump());
    log_("device " + device_id + " online from " + address);
}

void RelayHub::leave(const RelayPeer& peer) {
    std::lock_guard lock(mutex_);
    const std::string* idp = id_of(peer);
    if (!idp) return;  // never admitted, or already replaced
    const std::string id = *idp;
    release(id, devices_.at(id), true);
    devices_.erase(id);
    ids_.erase(&peer);
    log_("device " + id + " offline");
}

void RelayHub::release(const std::string& id, Device& d, bool gone) {
    if (!d.paired.empty()) {
        if (Device* p = find(d.paired)) {
            p->paired.clear();
            send(*p, simple("ended"));
        }
        --sessions_;
        log_("session " + id + " - " + d.paired + " ended by " + id);
        d.paired.clear();
    }
    if (!d.asking.empty()) {
        if (Device* t = find(d.asking); t && t->asked_by == id) {
            t->asked_by.clear();
            send(*t, simple("ended"));
        }
        backoff_.failed(id, d.asking);
        log_("request " + id + " -> " + d.asking + " withdrawn");
        d.asking.clear();
    }
    if (!d.asked_by.empty()) {
        if (Device* r = find(d.asked_by); r && r->asking == id) {
            r->asking.clear();
            send(*r, simple(gone ? "offline" : "rejected"));
        }
        backoff_.failed(d.asked_by, id);
        log_("request " + d.asked_by + " -> " + id + (gone ? " dropped: target offline" : " refused"));
        d.asked_by.clear();
    }
}

ControlText RelayHub::read_text(RelayMessagePtr message) const {
    return ControlText::read(std::move(message), rules_.max_text_bytes);
}

// Parsed before (read_text): that is the slow part, done outside the lock.
void RelayHub::on_text(const RelayPeer& peer, const ControlText& text) {
    const std::string& type = text.type;
    if (type.empty()) return;

    std::lock_guard lock(mutex_);
    const std::string* idp = id_of(peer);
    if (!idp) return;
    const std::string id = *idp;
    Device& d = devices_.at(id);
    if (type == "key") {
        on_key(d, text.string_member("pub"));
    } else if (type == "connect") {
        on_connect(id, d, text.string_member("target"), text.string_member("pin"));
    } else if (type == "accept") {
        on_accept(id, d);
    } else if (type == "reject") {
        on_reject(id, d, text.string_member("reason"));
    } else if (type == "new-pin") {
        on_new_pin(id);
    } else if (type == "end") {
        release(id, d, false);
    } else if (type == "chat") {
        on_chat(id, d, text.string_member("text"));
    } else if (type == "file-meta") {
        if (Device* p = d.paired.empty() ? nullptr : find(d.paired)) p->peer->deliver(text.message);
    } else if (type == "pake") {
        on_pake(id, d, text.message);
    }
}

void RelayHub::on_binary(const RelayPeer& peer, const RelayMessagePtr& message) {
    std::lock_guard lock(mutex_);
    const std::string* idp = id_of(peer);
    if (!idp) return;
    Device& d = devices_.at(*idp);
    Device* p = d.paired.empty() ? nullptr : find(d.paired);
    if (!p) return;
    metrics_->forwarded(message->data.size());
    p->peer->deliver(message);
}

void RelayHub::on_key(Device& d, const std::string* pub) {
    if (!pub || pub->empty() || pub->size() > rules_.max_key_length) return;
    Json key;
    key["type"] = "key";
    key["pub"] = *pub;
    d.key = key.dump();
    const std::string& to = !d.paired.empty() ? d.paired : d.asking;
    if (Device* p = to.empty() ? nullptr : find(to)) send(*p, *d.key);
}

void RelayHub::on_connect(const std::string& id, Device& d, const std::string* target, const std::string* pin) {
    release(id, d, false);
    if (!target || !pin || target->size() > rules_.max_field_length || pin->size() > rules_.max_field_length)
        return send(d, relay_error("bad connect message"));
    if (!connect_limiter_.allow(d.address)) {
        metrics_->refused(Refusal::connect_rate);
        log_("device " + id + ": connect refused, address over its rate limit");
        return send(d, relay_error("too many requests from this address; try again later"));
    }
    if (auto wait = backoff_.wait_left(id, *target)) {
        metrics_->refused(Refusal::connect_backoff);
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
        log_("request " + id + " -> " + *target + " refused: backing off");
        return send(d, relay_error("too many attempts; try again in " + std::to_string(seconds) + " s"));
    }
    if (pin_guard_.wait_left(*target)) {
        metrics_->refused(Refusal::pin_guard);
        log_("request " + id + " -> " + *target + " refused: target guarded after wrong PINs");
        return send(d, relay_error(pin_guard_text));
    }
    if (*target == id) return send(d, relay_error("that is this device"));
    Device* t = find(*target);
    if (!t) return send(d, simple("offline"));
    if (!d.key) return send(d, relay_error("no key sent yet"));
    if (!t->paired.empty() || !t->asking.empty() || !t->asked_by.empty())
        return send(d, relay_error("the device is busy"));

    d.asking = *target;
    d.asked_at = clock_.now();
    t->asked_by = id;
    send(*t, *d.key);
    Json incoming;
    incoming["type"] = "incoming";
    incoming["from"] = id;
    incoming["pin"] = *pin;
    send(*t, incoming.dump());
    log_("request " + id + " -> " + *target);
}

void RelayHub::on_accept(const std::string& id, Device& d) {
    if (d.asked_by.empty()) {
        if (d.paired.empty()) send(d, relay_error("no request to answer"));
        return;
    }
    if (!d.key) return send(d, relay_error("no key sent yet"));
    const std::string requester = d.asked_by;
    Device& r = devices_.at(requester);
    d.asked_by.clear();
    r.asking.clear();
    d.paired = requester;
    r.paired = id;
    ++sessions_;
    backoff_.succeeded(requester, id);
    pin_guard_.clear(id);
    send(r, *d.key);
    send(r, simple("accepted"));
    log_("request " + requester + " -> " + id + " accepted");
}

void RelayHub::on_reject(const std::string& id, Device& d, const std::string* reason) {
    if (d.asked_by.empty()) return;
    const std::string requester = d.asked_by;
    Device& r = devices_.at(requester);
    d.asked_by.clear();
    r.asking.clear();
    backoff_.failed(requester, id);
    send(r, simple("rejected"));
    if (!reason || *reason != "pin") return log_("request " + requester + " -> " + id + " rejected");
    log_("request " + requester + " -> " + id + " rejected: wrong PIN");
    if (auto wait = pin_guard_.wrong_pin(id))
        log_("device " + id + ": requests refused for " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(*wait).count()) + " s after wrong PINs");
}

void RelayHub::on_new_pin(const std::string& id) { pin_guard_.clear(id); }

void RelayHub::on_pake(const std::string& id, const Device& d, const RelayMessagePtr& message) {
    if (message->data.size() > rules_.max_pake_bytes) return;
    Device* other = nullptr;
    if (!d.asking.empty()) {
        if (Device* t = find(d.asking); t && t->asked_by == id) other = t;
    } else if (!d.asked_by.empty()) {
        if (Device* r = find(d.asked_by); r && r->asking == id) other = r;
    }
    if (other) other->peer->deliver(message);
}

void RelayHub::on_chat(const std::string& id, Device& d, const std::string* text) {
    Device* p = d.paired.empty() ? nullptr : find(d.paired);
    if (!p) return;
    Json chat;
    chat["type"] = "chat";
    chat["from"] = id;
    if (text) chat["text"] = *text;
    send(*p, chat.dump());
}

void RelayHub::sweep() {
    connect_limiter_.sweep();
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    for (auto& [id, d] : devices_) {
        if (d.asking.empty() || now - d.asked_at < rules_.request_timeout) continue;
        if (Device* t = find(d.asking); t && t->asked_by == id) {
            t->asked_by.clear();
            send(*t, simple("ended"));
        }
        backoff_.failed(id, d.asking);
        send(d, relay_error("no answer"));
        log_("request " + id + " -> " + d.asking + " timed out");
        d.asking.clear();
    }
    backoff_.sweep();
    pin_guard_.sweep();
}

void RelayHub::disconnect_all(std::string_view reason) {
    std::lock_guard lock(mutex_);
    for (auto& [id, d] : devices_) d.peer->disconnect(reason);
}

std::size_t RelayHub::online() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

std::size_t RelayHub::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

}  // namespace tovrel
