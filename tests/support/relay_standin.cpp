#include "relay_standin.hpp"

#include <sys/socket.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tovrel::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::optional<Json> StandInConn::read_json() {
    for (;;) {
        auto m = read();
        if (!m) return std::nullopt;
        if (!m->binary) return Json::parse(m->data);
    }
}

namespace {

// Asynchronous underneath (one read and one write may be in flight together), blocking
// on top; an io thread of its own per connection.
class Conn final : public StandInConn {
public:
    explicit Conn(ssl::context& ctx) : socket_(io_), ctx_(ctx) {}
    ~Conn() override {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    tcp::socket& socket() { return socket_; }

    bool accept() {
        try {
            ws_ = std::make_unique<Ws>(std::move(socket_), ctx_);
            ws_->next_layer().handshake(ssl::stream_base::server);
            ws_->read_message_max(0);
            ws_->accept();
        } catch (...) {
            return false;
        }
        thread_ = std::thread([this] { io_.run(); });
        return true;
    }
    std::optional<Message> read() override {
        beast::flat_buffer buf;
        std::promise<beast::error_code> done;
        net::post(io_, [&] { ws_->async_read(buf, [&](beast::error_code ec, std::size_t) { done.set_value(ec); }); });
        if (done.get_future().get()) return std::nullopt;
        return Message{!ws_->got_text(), beast::buffers_to_string(buf.data())};
    }
    void send_text(const std::string& text) override { write(false, text); }
    void send_binary(const std::string& data) override { write(true, data); }
    void close() override {
        std::lock_guard lock(write_mu_);
        std::promise<void> done;
        net::post(io_, [&] {
            ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); });
        });
        done.get_future().get();
    }
    void drop() override { ::shutdown(fd(), SHUT_RDWR); }
    int fd() { return beast::get_lowest_layer(*ws_).native_handle(); }

private:
    using Ws = websocket::stream<ssl::stream<tcp::socket>>;
    void write(bool binary, const std::string& data) {
        std::lock_guard lock(write_mu_);
        std::promise<void> done;
        net::post(io_, [&] {
            ws_->binary(binary);
            ws_->async_write(net::buffer(data), [&](beast::error_code, std::size_t) { done.set_value(); });
        });
        done.get_future().get();
    }

    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    tcp::socket socket_;
    ssl::context& ctx_;
    std::unique_ptr<Ws> ws_;
    std::mutex write_mu_;
    std::thread thread_;
};

}  // namespace

struct RelayStandIn::Impl {
    net::io_context io;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Script script;
    std::mutex mu;
    std::vector<int> fds;
    std::vector<std::thread> threads;
    std::thread acceptor_thread;
    std::atomic<bool> stopping{false};
};

RelayStandIn::RelayStandIn(const std::filesystem::path& cert, const std::filesystem::path& key, Script script)
    : impl_(std::make_shared<Impl>()) {
    impl_->script = std::move(script);
    impl_->ctx.use_certificate_chain_file(cert.string());
    impl_->ctx.use_private_key_file(key.string(), ssl::context::pem);
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->acceptor_thread = std::thread([this, impl = impl_] {
        for (;;) {
            auto c = std::make_shared<Conn>(impl->ctx);
            beast::error_code ec;
            impl->acceptor.accept(c->socket(), ec);
            if (ec || impl->stopping) return;
            c->index = accepted_++;
            std::lock_guard lock(impl->mu);
            impl->fds.push_back(c->socket().native_handle());
            impl->threads.emplace_back([impl, c] {
                if (!c->accept()) return;
                impl->script(c);
                while (c->read()) {
                }
            });
        }
    });
}

RelayStandIn::~RelayStandIn() {
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->acceptor_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
}

}  // namespace tovrel::test
