/*
 * Turns a peer's IP address into the strings that show it in logs and count it against per-address
 * limits.
 */
#include "server/base/peer_address.hpp"

namespace tovrel {

std::string bracketed(const boost::asio::ip::address& a) {
    return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

std::string address_group(const boost::asio::ip::address& a) {
    if (a.is_v4()) return a.to_string();
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

PeerAddress peer_address(const boost::asio::ip::tcp::endpoint& remote) {
    return {bracketed(remote.address()) + ":" + std::to_string(remote.port()), remote.address().to_string(),
            address_group(remote.address())};
}

}  // namespace tovrel
