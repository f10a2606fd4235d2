#pragma once
// Shared between the two network translation units (HTTP side and relay side).
#include "certificate_store.hpp"
#include "device_registry.hpp"
#include "relay_hub.hpp"
#include "server.hpp"
#include "service_api.hpp"
#include "ticket_book.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tovrel::net_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Anything open that must close when the server stops.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void shut_down() = 0;  // any thread
};

class ConnectionSet {
public:
    // False once stopping: the caller drops the connection.
    bool add(const std::shared_ptr<Connection>& c);
    void remove(const Connection* c);
    // Shuts every connection down; `on_empty` runs once none is left.
    void shut_down_all(std::function<void()> on_empty);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
    bool stopping_ = false;
    std::function<void()> on_empty_;
};

struct SharedState {
    SharedState(const ServerConfig& c, std::shared_ptr<const Clock> clk, LogSink lg, std::string url);

    const ServerConfig config;
    const std::shared_ptr<const Clock> clock;
    const LogSink log;
    CertificateStore certificates;  // the TLS context for new connections
    DeviceRegistry registry;
    TicketBook tickets;
    ServiceApi api;
    RelayHub hub;
    ConnectionSet connections;
};

// Takes over an upgraded HTTP connection on /relay.
void start_relay_session(std::shared_ptr<SharedState> state, TlsStream stream,
                         http::request<http::string_body> request, std::string address,
                         std::chrono::steady_clock::time_point admission_deadline);

// Logs what escapes a coroutine; asio::detached would swallow it.
struct LogFailure {
    LogSink log;
    std::string what;
    void operator()(std::exception_ptr e) const;
};

}  // namespace tovrel::net_detail
