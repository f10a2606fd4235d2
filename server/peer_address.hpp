#pragma once
// How a client's address is written: IPv6 in brackets, as in URLs.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tovrel {

std::string bracketed(const boost::asio::ip::address& address);

struct PeerAddress {
    std::string shown;  // address:port, for the log
    std::string host;   // address alone, for limits
};

PeerAddress peer_address(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace tovrel
