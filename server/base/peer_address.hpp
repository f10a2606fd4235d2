#pragma once
// How a client's address is written: IPv6 in brackets, as in URLs; and the group that
// per-address limits count it in.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tovrel {

std::string bracketed(const boost::asio::ip::address& address);

// The key of per-address limits: an IPv4 address as it is (IPv4-mapped IPv6 too), an IPv6
// address as its /64 ("2001:db8:1:2::/64"), since one subscriber is usually given a whole
// /64 and could otherwise take a fresh address for every attempt.
std::string address_group(const boost::asio::ip::address& address);

struct PeerAddress {
    std::string shown;  // address:port, for the log
    std::string host;   // address alone
    std::string group;  // address_group(), for limits
};

PeerAddress peer_address(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace tovrel
