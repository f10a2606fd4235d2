// RelayLink: the loop's life (run, shutdown, reconnect waits) and its traffic: submitted
// sends written in order, incoming messages read and handed to their handlers.
#include "core/net/relay_link.hpp"

#include <stdexcept>
#include <utility>

#include "core/net/relay_link_impl.hpp"

namespace tovrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// The error's own words: system errors by their message, without source locations.
std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code().message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

RelayLink::Impl::Impl(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings)
    : service_(std::move(service)), creds_(std::move(creds)), hooks_(std::move(hooks)), t_(timings) {
    if (!service_) throw std::invalid_argument("RelayLink needs a service client");
}

void RelayLink::Impl::run() {
    asio::io_context io(1);
    {
        std::lock_guard lock(mu_);
        if (io_) throw std::logic_error("the relay loop is already running");
        if (!running) return;
        io_ = &io;
        stopping_ = false;
    }
    queue_.emplace(io.get_executor(), [this](const OutgoingMessage& m) { return write(m); });
    std::exception_ptr escaped;
    asio::co_spawn(io, main_loop(), [&escaped](std::exception_ptr e) { escaped = std::move(e); });
    try {
        io.run();
    } catch (...) {
        escaped = std::current_exception();
    }
    std::deque<OutgoingMessage> unsent;
    {
        std::lock_guard lock(mu_);
        io_ = nullptr;
        unsent.swap(inbox_);  // their completions report that the loop ended
        drain_posted_ = false;
    }
    live_.reset();
    current_.reset();
    queue_.reset();
    if (escaped) std::rethrow_exception(escaped);
}

void RelayLink::Impl::shutdown() {
    running = false;
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (io_) asio::post(*io_, [self = shared_from_this()] { self->cut(); });
}

bool RelayLink::Impl::has_loop() const {
    std::lock_guard lock(mu_);
    return io_ != nullptr;
}

std::string RelayLink::Impl::device_id() const {
    std::lock_guard lock(mu_);
    return device_id_;
}

std::string RelayLink::Impl::my_pub() const {
    std::lock_guard lock(mu_);
    return my_pub_;
}

SessionKey RelayLink::Impl::derive(std::string_view peer_pub) const {
    std::lock_guard lock(mu_);
    if (!priv_) throw std::runtime_error("no key pair yet");
    return derive_key(priv_, peer_pub);
}

void RelayLink::Impl::renew_key() {
    KeyPair keys = make_keys();
    OutgoingMessage m;
    m.text = write_json(Json{{"type", "key"}, {"pub", keys.pub_b64}});
    std::lock_guard lock(mu_);
    if (!io_ || !priv_) return;
    priv_ = std::move(keys.priv);
    my_pub_ = std::move(keys.pub_b64);
    // Under the same lock: key messages leave in the order of their key pairs, and before
    // anything submitted after this returns.
    enqueue(std::move(m));
}

// Called with mu_ held. One inbox in submission order: posts from the network thread and
// from other threads are not run in the order they were made, so each message is not
// posted on its own.
void RelayLink::Impl::enqueue(OutgoingMessage m) {
    inbox_.push_back(std::move(m));
    if (drain_posted_) return;
    drain_posted_ = true;
    asio::post(*io_, [self = shared_from_this()] { self->drain_inbox(); });
}

void RelayLink::Impl::drain_inbox() {
    std::deque<OutgoingMessage> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(inbox_);
        drain_posted_ = false;
    }
    for (auto& m : batch) queue_->push_back(std::move(m));
}

void RelayLink::Impl::submit(OutgoingMessage m, SendDone done) {
    if (done) m.done = std::make_shared<SendCompletion>(std::move(done));
    std::lock_guard lock(mu_);
    if (!io_) throw std::runtime_error("the relay event loop is not running");
    if (m.binary) m.gen = current_gen_.load();
    enqueue(std::move(m));
}

asio::any_io_executor RelayLink::Impl::executor() const {
    std::lock_guard lock(mu_);
    return io_->get_executor();
}

// Text goes to the connection current now; binary only to the one it was bound to.
asio::awaitable<void> RelayLink::Impl::write(const OutgoingMessage& m) {
    const auto c = current_;
    if (!c || !c->open) throw std::runtime_error("not connected to the relay");
    if (m.binary && c->gen != m.gen) throw std::runtime_error("the relay connection was replaced");
    error_code ec;
    c->ws.text(!m.binary);
    if (m.binary)
        co_await c->ws.async_write(asio::buffer(m.data), asio::redirect_error(asio::use_awaitable, ec));
    else
        co_await c->ws.async_write(asio::buffer(m.text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
}

// A proper close by the relay ends the cycle quietly; anything else fails it.
asio::awaitable<void> RelayLink::Impl::read_until_closed(std::shared_ptr<RelayConnection> c) {
    for (;;) {
        beast::flat_buffer buf;
        error_code ec;
        co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) co_return;
        if (ec) throw boost::system::system_error(ec);
        if (c->ws.got_text()) {
            const auto text = beast::buffers_to_string(buf.data());
            // Only a peer's message that the relay passed on unread can nest this deep: it
            // is dropped, and the connection and the session on it go on.
            if (nests_too_deep(text)) continue;
            const Json msg = read_json(text);
            if (hooks_.control) hooks_.control(msg);
        } else {
            Bytes data(buf.size());
            asio::buffer_copy(asio::buffer(data), buf.data());
            if (hooks_.media) hooks_.media(std::move(data));
        }
    }
}

asio::awaitable<void> RelayLink::Impl::main_loop() {
    while (running) {
        bool failed = false;
        std::string reason;
        try {
            co_await cycle();
        } catch (...) {
            failed = true;
            reason = describe(std::current_exception());
        }
        end_connection();
        if (failed && running) {
            if (hooks_.failed) hooks_.failed(reason);
            co_await pause(t_.retry_wait);
        }
    }
}

asio::awaitable<void> RelayLink::Impl::pause(std::chrono::milliseconds d) {
    if (stopping_) co_return;
    asio::steady_timer timer(executor(), d);
    pause_timer_ = &timer;
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause_timer_ = nullptr;
}

void RelayLink::Impl::end_connection() {
    if (live_) live_->drop();
    live_.reset();
    current_.reset();
    current_gen_ = ++gen_counter_;  // binary sends submitted from now on have no connection
}

void RelayLink::Impl::cut() {
    if (pause_timer_) pause_timer_->cancel();
    if (live_) live_->drop();
}

RelayLink::RelayLink(std::shared_ptr<ServiceClient> service, Creds creds, RelayHooks hooks, RelayTimings timings)
    : impl_(std::make_shared<Impl>(std::move(service), std::move(creds), std::move(hooks), timings)) {}

RelayLink::~RelayLink() = default;

void RelayLink::run() { impl_->run(); }
bool RelayLink::running() const { return impl_->running.load(); }
void RelayLink::set_running(bool on) { impl_->running.store(on); }
void RelayLink::shutdown() { impl_->shutdown(); }
bool RelayLink::has_loop() const { return impl_->has_loop(); }
std::string RelayLink::device_id() const { return impl_->device_id(); }
std::string RelayLink::my_pub() const { return impl_->my_pub(); }
SessionKey RelayLink::derive(std::string_view peer_pub_b64) const { return impl_->derive(peer_pub_b64); }
void RelayLink::renew_key() { impl_->renew_key(); }

void RelayLink::send_text(const Json& msg, SendDone done) {
    OutgoingMessage m;
    m.text = write_json(msg);
    impl_->submit(std::move(m), std::move(done));
}

void RelayLink::send_binary(Bytes data, SendDone done) {
    OutgoingMessage m;
    m.binary = true;
    m.data = std::move(data);
    impl_->submit(std::move(m), std::move(done));
}

std::future<void> RelayLink::send_binary_future(Bytes data) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    send_binary(std::move(data), [promise](std::exception_ptr e) {
        if (e)
            promise->set_exception(std::move(e));
        else
            promise->set_value();
    });
    return future;
}

}  // namespace tovrel
