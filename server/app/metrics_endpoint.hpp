#pragma once
// /healthz and /metrics over plain HTTP on an address of their own (loopback or a private
// network: the figures are for the operator, not the internet). One request per
// connection, a few connections at a time; used on the server's control strand only.
#include "server/state/shared_state.hpp"
#include "server/tls/beast.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tovrel {

class MetricsEndpoint {
public:
    // Throws std::runtime_error with a message for the user when the address cannot be had.
    MetricsEndpoint(net::io_context& ioc, const Strand& control, const std::string& host, std::uint16_t port);

    tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    net::awaitable<void> accept_all(std::shared_ptr<SharedState> state);
    void close();

private:
    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tovrel
