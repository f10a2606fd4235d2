#pragma once
// The listening socket. Bound when made, so the port is known before the server starts;
// accepts until closed and hands every connection to an HTTPS session, on the event loops
// in turn. Used on the server's control strand only.
#include "beast.hpp"
#include "peer_address.hpp"
#include "shared_state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrel {

class Listener {
public:
    // Throws std::runtime_error with a message for the user when the address cannot be had.
    // `homes`: the executors of the event loops, each run by one thread.
    Listener(net::io_context& ioc, const Strand& control, std::vector<net::any_io_executor> homes,
             const std::string& host, std::uint16_t port);

    tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    net::awaitable<void> accept_all(std::shared_ptr<SharedState> state);
    void close();

private:
    static void refuse(SharedState& state, tcp::socket socket, const PeerAddress& peer,
                       ConnectionCaps::Verdict verdict);

    net::any_io_executor next_home();

    Strand control_;
    std::vector<net::any_io_executor> homes_;
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
};

}  // namespace tovrel
