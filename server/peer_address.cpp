/*
 * Turns a socket endpoint into text, for example [::1]:443 for the log and plain ::1 for limits.
 */
#include "peer_address.hpp"

namespace tovrel {

std::string bracketed(const boost::asio::ip::address& a) {
    return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

PeerAddress peer_address(const boost::asio::ip::tcp::endpoint& remote) {
    return {bracketed(remote.address()) + ":" + std::to_string(remote.port()), remote.address().to_string()};
}

}  // namespace tovrel
