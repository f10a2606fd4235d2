#pragma once
// The listening socket. Bound when made, so the port is known before the server starts;
// accepts until closed and hands every connection to an HTTPS session, on the event loop the
// loads choose. Used on the server's control strand only.
#include "server/base/peer_address.hpp"
#include "server/state/shared_state.hpp"
#include "server/tls/beast.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrel {

class Listener {
public:
    // Throws std::runtime_error with a message for the user when the address cannot be had.
    Listener(net::io_context& ioc, const Strand& control, const std::string& host, std::uint16_t port);

    tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    net::awaitable<void> accept_all(std::shared_ptr<SharedState> state);
    void close();

private:
    static void refuse(SharedState& state, tcp::socket socket, const PeerAddress& peer,
                       ConnectionCaps::Verdict verdict);

    Strand control_;
    tcp::acceptor acceptor_;
};

}  // namespace tovrel
