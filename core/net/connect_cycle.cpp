// One cycle of the relay loop, the way online: ticket, open, hello, ready, key, the
// page's turn, online; then the connection is read until it ends (relay_link.cpp).
#include <stdexcept>
#include <thread>

#include "core/net/relay_link_impl.hpp"
#include "core/wire/service_endpoints.hpp"

namespace tovrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

[[noreturn]] void fail(const error_code& ec) { throw boost::system::system_error(ec); }

const Json& member(const Json& obj, const char* name, const char* what) {
    if (!obj.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    const auto it = obj.find(name);
    if (it == obj.end()) throw std::runtime_error(std::string(what) + " lacks '" + name + "'");
    return *it;
}

std::string text_member(const Json& obj, const char* name, const char* what) {
    const Json& v = member(obj, name, what);
    if (!v.is_string()) throw std::runtime_error(std::string(what) + ": '" + name + "' is not a text");
    return v.get<std::string>();
}

// Built outside the coroutines: g++ 12 mishandles braced string initialisers in them.
Json ticket_request(const Creds& creds) { return Json{{"device_id", creds.device_id}, {"token", creds.token}}; }
std::string hello_text(const Json& ticket) { return write_json(Json{{"type", "hello"}, {"ticket", ticket}}); }
std::string key_text(const std::string& pub) { return write_json(Json{{"type", "key"}, {"pub", pub}}); }
bool is_ready(const Json& msg) {
    const auto type = msg.find("type");
    return type != msg.end() && *type == "ready";
}

// A one-shot signal a coroutine can await; touched on the network thread only.
struct Signal {
    explicit Signal(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    void fire(std::exception_ptr e) {
        set = true;
        err = std::move(e);
        timer.cancel();
    }
    asio::awaitable<void> wait() {
        while (!set) {
            error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (err) std::rethrow_exception(err);
    }
    asio::steady_timer timer;
    bool set = false;
    std::exception_ptr err;
};

}  // namespace

asio::awaitable<void> RelayLink::Impl::cycle() {
    if (hooks_.before_ticket) hooks_.before_ticket();
    const Json answer = service_->api(endpoints::wss_ticket, ticket_request(creds_));
    const Json ticket = member(answer, "ticket", "ticket answer");
    const std::string url = text_member(answer, "relay_url", "ticket answer");
    check_stopping();

    if (hooks_.before_open) hooks_.before_open();
    auto c = std::make_shared<RelayConnection>(executor());
    live_ = c;
    co_await open_relay_connection(*c, parse_wss_url(url), t_);
    check_stopping();
    make_current(c);

    co_await write_first(hello_text(ticket));
    const Json ready = co_await read_ready(c);
    if (!ready.is_object()) throw std::runtime_error("the relay's first message is not a JSON object");
    if (!is_ready(ready)) throw std::runtime_error("auth failed");
    take_identity(ready);
    co_await write_first(key_text(my_pub()));
    if (hooks_.await_page) co_await await_page();
    check_stopping();
    if (hooks_.online) hooks_.online(ready);

    co_await read_until_closed(c);
}

void RelayLink::Impl::check_stopping() const {
    if (stopping_) throw std::runtime_error("stopped");
}

void RelayLink::Impl::make_current(const std::shared_ptr<RelayConnection>& c) {
    c->open = true;
    c->gen = ++gen_counter_;
    current_ = c;
    current_gen_ = c->gen;
}

// The loop's own messages go ahead of anything queued and are awaited.
asio::awaitable<void> RelayLink::Impl::write_first(std::string text) {
    auto sig = std::make_shared<Signal>(executor());
    OutgoingMessage m;
    m.text = std::move(text);
    m.done = std::make_shared<SendCompletion>([sig](std::exception_ptr e) { sig->fire(std::move(e)); });
    queue_->push_front(std::move(m));
    co_await sig->wait();
}

asio::awaitable<Json> RelayLink::Impl::read_ready(std::shared_ptr<RelayConnection> c) {
    asio::steady_timer timer(executor(), t_.ready_wait);
    auto timed_out = std::make_shared<bool>(false);
    timer.async_wait([c, timed_out](error_code ec) {
        if (ec) return;
        *timed_out = true;
        c->drop();
    });
    beast::flat_buffer buf;
    error_code ec;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (*timed_out) throw std::runtime_error("no answer from the relay after hello");
    if (ec) fail(ec);
    co_return read_json(beast::buffers_to_string(buf.data()));
}

// This cycle's device ID and a fresh key pair.
void RelayLink::Impl::take_identity(const Json& ready) {
    const std::string id = text_member(ready, "device_id", "ready message");
    KeyPair keys = make_keys();
    std::lock_guard lock(mu_);
    device_id_ = id;
    priv_ = std::move(keys.priv);
    my_pub_ = keys.pub_b64;
}

// The hook runs on a thread of its own; the network thread keeps serving meanwhile.
asio::awaitable<void> RelayLink::Impl::await_page() {
    auto sig = std::make_shared<Signal>(executor());
    std::thread([hook = hooks_.await_page, sig, guard = asio::make_work_guard(executor())]() mutable {
        try {
            hook();
        } catch (...) {
        }
        auto ex = guard.get_executor();
        asio::post(ex, [sig = std::move(sig)] { sig->fire(nullptr); });
    }).detach();
    co_await sig->wait();
}

}  // namespace tovrel
