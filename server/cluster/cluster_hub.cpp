/*
 * Relays messages between devices on this node and on others, with the shared state in Redis.
 * Control messages go through rule(), which runs the script and carries out its reply under
 * order_: deliveries for this node go to apply_local(), others to the publisher, and arrive there
 * through on_envelope(). Session messages skip Redis and follow the route cached in devices_.
 * mutex_ guards devices_ and ids_ and is released before any Redis call. When messages may be
 * lost, the session ends here first and stays marked cut_short until Redis has been told.
 */
#include "server/cluster/cluster_hub.hpp"

#include "server/base/error_json.hpp"
#include "server/base/message_json.hpp"
#include "server/base/secrets.hpp"
#include "server/cluster/envelope.hpp"

#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tovrel::cluster {
namespace {

using Json = nlohmann::ordered_json;

// Maps the names the script reports to counters. An unlisted name gives nullopt and carry_out()
// skips it, so a renamed refusal would silently stop being counted.
std::optional<Refusal> refusal_named(std::string_view name) {
    if (name == "connect_rate") return Refusal::connect_rate;
    if (name == "connect_backoff") return Refusal::connect_backoff;
    if (name == "pin_guard") return Refusal::pin_guard;
    return std::nullopt;
}

std::string lease_key(const std::string& node) { return "tv:lease:" + node; }

// apply_local() compares incoming payloads with this text byte for byte to drop a second end, so
// another spelling or spacing of the same JSON would reach the device twice.
constexpr std::string_view ended_text = R"({"type":"ended"})";

}  // namespace

// Returns only once Redis lists the subscription, so no device is admitted before envelopes for it
// can arrive. A Redis failure on the way leaves as an exception.
ClusterHub::ClusterHub(std::shared_ptr<RedisPool> pool, ClusterOptions options, const Clock& clock, RelayRules rules,
                       LogSink log, std::shared_ptr<Metrics> metrics)
    : pool_(std::move(pool)),
      options_(std::move(options)),
      clock_(clock),
      rules_(rules),
      log_(std::move(log)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      script_(pool_, rules_),
      boot_(random_hex(4)),
      wall_at_start_(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())),
      clock_at_start_(clock.now()),
      publisher_(pool_->endpoint(), pool_->timeout(), options_.publish_queue_bytes, log_, metrics_,
                 [this](const std::string& node) { cut_short(node); }) {
    const std::string lease_ms = std::to_string(options_.lease.count());
    rule({"fresh", now_ms(), options_.node_id});
    // The lease expires by itself unless sweep() renews it, which is how a dead node comes to
    // light. The sweep interval must therefore stay well below the lease time.
    pool_->command({"SET", lease_key(options_.node_id), "1", "PX", lease_ms});
    pool_->command({"SADD", "tv:nodes", options_.node_id});
    const std::string channel = node_channel(options_.node_id);
    subscriber_ = std::make_unique<NodeSubscriber>(
        pool_->endpoint(), pool_->timeout(), channel, [this](std::string_view e) { on_envelope(e); }, log_,
        [this] { cut_short(""); });
    // Nothing sent to this node may be lost to a subscription still on its way.
    for (auto until = std::chrono::steady_clock::now() + 2 * pool_->timeout();;) {
        // The reply is the channel name followed by its number of subscribers, so a count of 1
        // ends the wait. The sweeper thread starts only after this loop, so the exception below
        // leaves no thread running.
        Reply r = pool_->command({"PUBSUB", "NUMSUB", channel});
        if (r.size() == 2 && text_of(r.at(1)).empty() && r.at(1)->integer > 0) break;
        if (std::chrono::steady_clock::now() > until) throw RedisError("cannot subscribe to " + channel);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log_("cluster: node " + options_.node_id + " on " + pool_->endpoint().shown());
    if (options_.own_sweeper)
        sweeper_ = std::thread([this] {
            std::unique_lock lock(sweeper_mutex_);
            // next moves on only after a sweep that was due, so wake-ups from no_room() run the
            // pending ends in between without putting off the regular sweep.
            for (auto next = std::chrono::steady_clock::now() + options_.sweep_interval; !stopping_;) {
                sweeper_wake_.wait_until(lock, next, [&] { return stopping_ || ends_due_; });
                if (stopping_) break;
                const bool due = std::chrono::steady_clock::now() >= next;
                // Cleared before the work and under the lock: a request made while the lock is
                // released sets it again and is served in the next round. Holding the lock through
                // the work would make no_room() and the destructor wait for Redis.
                ends_due_ = false;
                lock.unlock();
                if (due) {
                    sweep();
                } else {
                    try {
                        end_all_cut_short();
                    } catch (const std::exception&) {
                        // Redis does not answer: the sweep tries again.
                    }
                }
                lock.lock();
                if (due) next = std::chrono::steady_clock::now() + options_.sweep_interval;
            }
        });
}

// The sweeper is joined first, then the subscriber is dropped while the maps and mutexes its
// callbacks use still exist.
ClusterHub::~ClusterHub() {
    {
        std::lock_guard lock(sweeper_mutex_);
        stopping_ = true;
    }
    sweeper_wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    subscriber_.reset();
}

// The system clock is read once, at construction, and from then on only clock_ moves the result: a
// start at 1700000000000 and 2500 ms elapsed give "1700000002500".
std::string ClusterHub::now_ms() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - clock_at_start_);
    return std::to_string((wall_at_start_ + since).count());
}

// Returns copies, so callers can go on without the lock. at() finds its entry because ids_ and
// devices_ are always changed together under mutex_.
std::optional<ClusterHub::Caller> ClusterHub::caller(const RelayPeer& peer) const {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(&peer);
    if (it == ids_.end()) return std::nullopt;
    return Caller{it->second, devices_.at(it->second).conn};
}

// Each connection gets its own conn, such as "9f3c01ab:7", and later steps compare it to tell this
// connection from an earlier or later one of the same device. The old peer leaves ids_ before it
// is disconnected, so its own leave() finds nothing and cannot remove the new entry.
void ClusterHub::admit(const std::shared_ptr<RelayPeer>& peer, const std::string& device_id,
                       const std::string& address) {
    const std::string conn = boot_ + ":" + std::to_string(++next_conn_);
    std::shared_ptr<RelayPeer> old;
    {
        std::lock_guard lock(mutex_);
        if (auto it = devices_.find(device_id); it != devices_.end()) {
            old = it->second.peer;
            ids_.erase(old.get());
            devices_.erase(it);
        }
        // Entered before the rule runs: apply_local() drops whatever names a connection not in
        // devices_, which would include deliveries in the reply to this admit.
        devices_[device_id] = Local{peer, conn, address, {}, {}};
        ids_[peer.get()] = device_id;
    }
    if (old) old->disconnect("replaced by a newer connection");
    try {
        rule({"admit", now_ms(), options_.node_id, device_id, conn, address});
    } catch (const std::exception& e) {
        refuse(*peer, device_id, e);
    }
}

// Closes a connection whose state in Redis could not be read or changed. The entries go first, so
// a later leave() for this peer makes no Redis call; p keeps the peer alive for the last message.
void ClusterHub::refuse(const RelayPeer& peer, const std::string& id, const std::exception& why) {
    log_("device " + id + ": relay state unavailable, connection closed (" + why.what() + ")");
    metrics_->unavailable(Unavailability::cluster);
    std::shared_ptr<RelayPeer> p;
    {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(&peer);
        if (it == ids_.end()) return;
        p = devices_.at(it->second).peer;
        devices_.erase(it->second);
        ids_.erase(it);
    }
    p->deliver(make_text(relay_error("the relay cannot serve you right now; try again later")));
    p->disconnect("relay state unavailable");
}

void ClusterHub::leave(const RelayPeer& peer) {
    if (auto rest = forget(peer)) rest();
}

// Splits leaving in two: the device is gone from this node at once, and the returned function
// makes the Redis call, which may block, when the caller chooses. It captures this, so it must run
// while the hub exists. Null means there is nothing left to do.
std::function<void()> ClusterHub::forget(const RelayPeer& peer) {
    std::string id, conn;
    {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(&peer);
        if (it == ids_.end()) return nullptr;  // never admitted, replaced or refused
        id = it->second;
        conn = devices_.at(id).conn;
        devices_.erase(id);
        ids_.erase(it);
    }
    return [this, id = std::move(id), conn = std::move(conn)] {
        try {
            rule({"leave", now_ms(), options_.node_id, id, conn});
        } catch (const std::exception& e) {
            // Its presence lapses with the lease, or the next admit replaces it.
            log_("device " + id + ": leaving not recorded (" + e.what() + ")");
        }
    };
}

ControlText ClusterHub::read_text(RelayMessagePtr message) const {
    return ControlText::read(std::move(message), rules_.max_text_bytes);
}

// Text from a peer that is not admitted, of an unknown type or with an oversized PIN proof is
// dropped without an answer. An exception from any branch closes the connection through refuse().
void ClusterHub::on_text(const RelayPeer& peer, const ControlText& text) {
    const std::string& type = text.type;
    if (type.empty()) return;
    auto from = caller(peer);
    if (!from) return;
    try {
        if (type == "key") {
            on_key(*from, text);
        } else if (type == "connect") {
            on_connect(*from, text);
        } else if (type == "accept" || type == "new-pin" || type == "end") {
            rule({type, now_ms(), options_.node_id, from->id, from->conn}, &*from);
        } else if (type == "reject") {
            const std::string* reason = text.string_member("reason");
            rule({"reject", now_ms(), options_.node_id, from->id, from->conn, reason && *reason == "pin" ? "1" : "0"},
                 &*from);
        } else if (type == "chat") {
            on_chat(*from, text);
        } else if (type == "file-meta") {
            forward(*from, text.message);
        } else if (type == "pake") {
            // The PIN proof: only between the two ends of a request while it waits.
            if (text.message->data.size() <= rules_.max_pake_bytes) forward(*from, text.message, true);
        }
    } catch (const std::exception& e) {
        refuse(peer, from->id, e);
    }
}

// Kept here too, to register the key again should Redis lose it.
void ClusterHub::on_key(const Caller& from, const ControlText& text) {
    const std::string now = now_ms();
    const std::string* pub = text.string_member("pub");
    if (!pub || pub->empty() || pub->size() > rules_.max_key_length) return;
    Json key;
    key["type"] = "key";
    key["pub"] = *pub;
    const std::string key_text = key.dump();
    {
        // The device may have reconnected since caller() ran; comparing conn keeps this key out of
        // the newer connection's entry.
        std::lock_guard lock(mutex_);
        if (auto it = devices_.find(from.id); it != devices_.end() && it->second.conn == from.conn)
            it->second.key = key_text;
    }
    rule({"key", now, options_.node_id, from.id, from.conn, key_text}, &from);
}

// A malformed request still goes to the rules, which answer it.
void ClusterHub::on_connect(const Caller& from, const ControlText& text) {
    const std::string now = now_ms();
    const std::string* target = text.string_member("target");
    const std::string* pin = text.string_member("pin");
    const bool bad = !target || !pin || target->size() > rules_.max_field_length ||
                     pin->size() > rules_.max_field_length;
    std::string incoming;
    // The message for the target is composed here with the sender's ID as this node knows it, and
    // the script gets it ready to deliver. For a bad request it stays empty.
    if (!bad) {
        Json in;
        in["type"] = "incoming";
        in["from"] = from.id;
        in["pin"] = *pin;
        incoming = in.dump();
    }
    rule({"connect", now, options_.node_id, from.id, from.conn, bad ? "" : *target, incoming, bad ? "1" : "0"}, &from);
}

// Written again with the sender's ID, so a peer cannot pass itself off as another.
void ClusterHub::on_chat(const Caller& from, const ControlText& text) {
    Json chat;
    chat["type"] = "chat";
    chat["from"] = from.id;
    if (const std::string* line = text.string_member("text")) chat["text"] = *line;
    forward(from, make_text(chat.dump()));
}

// Must list the types that on_text() passes to rule(), as those can block on Redis; chat,
// file-meta and pake only use forward().
bool ClusterHub::waits_on_store(const ControlText& text) const {
    const std::string& type = text.type;
    return type == "key" || type == "connect" || type == "accept" || type == "reject" || type == "new-pin" ||
           type == "end";
}

void ClusterHub::on_binary(const RelayPeer& peer, const RelayMessagePtr& message) {
    auto from = caller(peer);
    if (!from) return;
    try {
        forward(*from, message);
    } catch (const std::exception& e) {
        refuse(peer, from->id, e);
    }
}

// To the session peer, from the cached route: no Redis call on this path.
void ClusterHub::forward(const Caller& from, const RelayMessagePtr& message, bool request) {
    Route route;
    std::shared_ptr<RelayPeer> target;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(from.id);
        if (it == devices_.end() || it->second.conn != from.conn) return;
        const std::string& state = it->second.route.state;
        // Request messages pass only while a request waits, all others only in a session: a PIN
        // proof is dropped once the state is "paired", a chat while it is "asking".
        if (request ? state != "asking" && state != "asked" : state != "paired") return;
        if (it->second.route.peer.empty()) return;
        route = it->second.route;
        // The target counts only if its connection is still the one the route names. After a
        // reconnect target stays null and the message is dropped.
        if (route.node == options_.node_id)
            if (auto t = devices_.find(route.peer); t != devices_.end() && t->second.conn == route.conn)
                target = t->second.peer;
    }
    // Counted on the sender's node only; apply_local() does not count, so a message between two
    // nodes appears once.
    if (message->binary) metrics_->forwarded(message->data.size());
    if (route.node == options_.node_id) {
        if (target) target->deliver(message);
        return;
    }
    const char kind = message->binary ? 'b' : 't';
    if (!publisher_.publish(route.node, encode_envelope(kind, route.peer, route.conn, message->data), Room::device))
        no_room(from, route.node);
}

// A message of `from`'s session found no room in the queue for `node`. Nothing of a session
// may be left out, so it ends here at once (as when messages may have been lost), and the
// sweeper tells Redis now, which tells the peer after everything queued for it before.
void ClusterHub::no_room(const Caller& from, const std::string& node) {
    std::shared_ptr<RelayPeer> peer;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(from.id);
        // Checked again because forward() released the lock. Several messages that find the queue
        // full end the session once, and a waiting request is left alone, with just its message
        // dropped.
        if (it == devices_.end() || it->second.conn != from.conn || it->second.route.state != "paired") return;
        Local& l = it->second;
        const auto version = l.route.version;
        l.route = Route{};
        l.route.version = version;  // older updates stay ignored
        l.cut_short = l.told_end = true;
        peer = l.peer;
    }
    metrics_->hit(LimitHit::publish_queue);
    log_("device " + from.id + ": session ended, the queue for node " + node + " is full (" +
         std::to_string(publisher_.queued_bytes() >> 10) + " KiB waiting)");
    peer->deliver(make_text(std::string(ended_text)));
    {
        std::lock_guard lock(sweeper_mutex_);
        // Only a flag is set, so the sender's thread does not wait for Redis. Without a sweeper
        // thread, the next sweep() or the device's next control message reports the end.
        ends_due_ = true;
    }
    sweeper_wake_.notify_all();
}

void ClusterHub::rule(const std::vector<std::string_view>& args, const Caller* caller) {
    // Held from the script's run until its reply is carried out, so deliveries leave in the order
    // in which Redis made the changes. args are views and must outlive the call. Do not call this
    // with mutex_ held, as the steps below lock it.
    std::unique_lock lock(order_, std::defer_lock);
    if (!lock.try_lock_for(2 * pool_->timeout())) throw RedisError("relay state busy");
    // Goes first so that the device's message is not judged against a session that has ended here
    // but that Redis still holds.
    if (caller) end_cut_short(*caller);
    carry_out(script_.run(args));
}

// Needs order_ held. The first flag() call claims the pending end and returns false if there is
// none or the connection has changed. The mark is cleared before the script runs, so one that is
// set meanwhile survives; if the script or its deliveries fail, the mark is put back.
void ClusterHub::end_cut_short(const Caller& c) {
    const auto flag = [&](bool cut, bool only_if) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(c.id);
        if (it == devices_.end() || it->second.conn != c.conn || it->second.cut_short != only_if) return false;
        it->second.cut_short = cut;
        return true;
    };
    if (!flag(false, true)) return;
    try {
        carry_out(script_.run({"end", now_ms(), options_.node_id, c.id, c.conn}));
    } catch (...) {
        flag(true, false);  // tried again later
        throw;
    }
}

// A publish failed, or this node's subscription was lost for a moment: what went to or came
// from other nodes meanwhile may be gone, and Redis kept the sessions it belonged to. Every
// session and request here that may cross to another node ends now, as after a restart of
// Redis, and Redis hears of it as soon as it answers (the sweep, or the device's next
// message, whichever comes first). Requests carry no node, so they end whatever their other side.
void ClusterHub::cut_short(std::string_view node) {
    std::vector<std::pair<std::shared_ptr<RelayPeer>, std::string>> told;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, l] : devices_) {
            Route& r = l.route;
            // An empty node stands for all other nodes. With node "b", a session with "b" ends and
            // one with "c" goes on, while a device that is asking or asked is affected in either
            // case.
            const bool affected = r.state == "paired" ? r.node != options_.node_id && (node.empty() || r.node == node)
                                                      : !r.state.empty();
            if (!affected) continue;
            // The state is copied before the route is reset, since the text sent below depends on
            // it: "asking" gets an error, the rest get the end.
            told.emplace_back(l.peer, r.state);
            const auto version = r.version;
            r = Route{};
            r.version = version;  // older updates stay ignored
            l.cut_short = l.told_end = true;
        }
    }
    if (told.empty()) return;
    log_("cluster: messages " + (node.empty() ? std::string("from other nodes") : "for node " + std::string(node)) +
         " may be lost; " + std::to_string(told.size()) + " sessions and requests across nodes end");
    for (const auto& [peer, state] : told)
        peer->deliver(make_text(state == "asking" ? relay_error("no answer") : std::string(ended_text)));
    try {
        end_all_cut_short();
    } catch (const std::exception&) {
        // Redis does not answer: the sweep tries again.
    }
}

// Takes order_ anew for each device, so other rules can run in between. The list may be out of
// date by then, which end_cut_short() checks. The first failure stops the loop, and the devices
// not yet reached keep their marks.
void ClusterHub::end_all_cut_short() {
    std::vector<Caller> cut;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, l] : devices_)
            if (l.cut_short) cut.push_back({id, l.conn});
    }
    for (const Caller& c : cut) {
        std::unique_lock lock(order_, std::defer_lock);
        if (!lock.try_lock_for(2 * pool_->timeout())) throw RedisError("relay state busy");
        end_cut_short(c);
    }
}

void ClusterHub::carry_out(const Reply& reply) {
    bool all_queued = true;
    // Kind 'l' is a line for the log and 'm' the name of a refusal to count; other kinds are
    // addressed to a device, and those without a node are skipped.
    for (const Delivery& d : read_script_reply(reply.get())) {
        if (d.kind == 'l') {
            log_(std::string(d.payload));
        } else if (d.kind == 'm') {
            if (auto r = refusal_named(d.payload)) metrics_->refused(*r);
        } else if (d.node == options_.node_id) {
            apply_local(d.kind, d.device, d.conn, d.payload);
        } else if (!d.node.empty()) {
            // &= does not short-circuit, so a full queue for one node does not keep the remaining
            // deliveries from being tried. The exception comes only after the loop, and makes
            // end_cut_short() put its mark back.
            all_queued &= publisher_.publish(std::string(d.node), encode_envelope(d.kind, d.device, d.conn, d.payload),
                                             Room::rules);
        }
    }
    if (!all_queued) throw RedisError("too much waiting for another node");
}

void ClusterHub::on_envelope(std::string_view e) {
    if (auto d = decode_envelope(e)) apply_local(d->kind, d->device, d->conn, d->payload);
}

// Applies one delivery, whether from this node's own script reply or from another node's envelope.
// Peers are called after the lock is released, with peer keeping the object alive.
void ClusterHub::apply_local(char kind, std::string_view device, std::string_view conn, std::string_view payload) {
    std::shared_ptr<RelayPeer> peer;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(std::string(device));
        if (it == devices_.end() || it->second.conn != conn) return;  // gone, or an older connection's
        Local& l = it->second;
        peer = l.peer;
        if (kind == 'r') {
            auto r = parse_route(payload);
            // With version 5 in place, updates 4 and 5 are ignored and 6 is applied. This is why
            // the routes reset by no_room() and cut_short() keep their version.
            if (!r || r->version <= l.route.version) return;  // malformed, or older and came the long way
            l.route = Route{r->version,           std::string(r->state), std::string(r->peer),
                            std::string(r->node), std::string(r->conn),  r->shares};
            // A state that is not empty belongs to a new request or session, whose messages must
            // get through. An empty one may be the end the device has already heard of, so the
            // filter stays.
            if (!l.route.state.empty()) l.told_end = false;
            return;
        }
        // Cut short: its binary messages stop with the end it heard, and its peer's end
        // (crossing ours, or after it) would tell it twice.
        if (l.told_end && (kind == 'b' || (kind == 't' && payload == ended_text))) return;
        // Removed here so that the closed connection's own leave() finds nothing and sends no
        // "leave" to Redis.
        if (kind == 'k') {
            ids_.erase(peer.get());
            devices_.erase(it);
        }
    }
    switch (kind) {
        case 't': peer->deliver(make_text(std::string(payload))); break;
        case 'b': peer->deliver(std::make_shared<const RelayMessage>(RelayMessage{true, std::string(payload)})); break;
        case 'k':
            peer->disconnect(payload);
            log_("device " + std::string(device) + ": older connection closed, replaced on another node");
            break;
    }
}

void ClusterHub::sweep() {
    try {
        // XX renews the lease only if the key still exists, so a nil reply shows that it was lost;
        // a plain SET would hide that. recover() then runs before the sweep rule.
        Reply lease = pool_->command(
            {"SET", lease_key(options_.node_id), "1", "PX", std::to_string(options_.lease.count()), "XX"});
        if (lease.nil()) recover();
        rule({"sweep", now_ms(), options_.node_id});
        end_all_cut_short();
        // sweep_failing_ limits the log to changes: ten failed sweeps in a row give one line, and
        // the next good one gives another.
        if (std::exchange(sweep_failing_, false)) log_("cluster: Redis answers again");
    } catch (const std::exception& e) {
        if (!std::exchange(sweep_failing_, true)) log_(std::string("cluster: sweep failed: ") + e.what());
    }
}

// Redis lost this node's lease: it restarted empty, or the other nodes took this one for
// dead and released its devices. Sessions and requests in progress end; the devices stay
// connected and are registered again.
void ClusterHub::recover() {
    log_("cluster: node " + options_.node_id + " lost its lease; its sessions end and its devices register again");
    struct Entry {
        std::shared_ptr<RelayPeer> peer;
        std::string id, conn, address, key, state;
    };
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, l] : devices_) {
            entries.push_back({l.peer, id, l.conn, l.address, l.key, l.route.state});
            l.route = Route{};                 // Redis counts versions afresh
            l.cut_short = l.told_end = false;  // Redis holds nothing of it any more
        }
    }
    for (const auto& e : entries) {
        // The same texts as in cut_short(): a device that is asking has no session to end, so it
        // hears that no answer came. Idle devices hear nothing.
        if (e.state == "paired" || e.state == "asked") e.peer->deliver(make_text(std::string(ended_text)));
        if (e.state == "asking") e.peer->deliver(make_text(relay_error("no answer")));
    }
    pool_->command({"SET", lease_key(options_.node_id), "1", "PX", std::to_string(options_.lease.count())});
    pool_->command({"SADD", "tv:nodes", options_.node_id});
    // conn stays the same, so deliveries addressed to it still match the local entry. key is empty
    // for a device that has not registered one.
    for (const auto& e : entries) rule({"restore", now_ms(), options_.node_id, e.id, e.conn, e.address, e.key});
}

// Unlike elsewhere in this class, disconnect() is called here with mutex_ held. The entries stay
// until each peer leaves.
void ClusterHub::disconnect_all(std::string_view reason) {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : devices_) l.peer->disconnect(reason);
}

std::size_t ClusterHub::online() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

std::size_t ClusterHub::sessions() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Adds 1 only for a paired device whose route has shares set, so this is not the number of
    // paired devices.
    for (const auto& [id, l] : devices_) n += l.route.state == "paired" && l.route.shares;
    return n;
}

}  // namespace tovrel::cluster
