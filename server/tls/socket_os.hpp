#pragma once
// The few socket calls that differ between POSIX and Windows.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string_view>

namespace tovrel {

// What of `bytes` the socket takes now without waiting; 0 when it is full. A failure other
// than "would wait" goes to `failure`.
std::size_t send_without_waiting(boost::asio::ip::tcp::socket& socket, std::string_view bytes,
                                 boost::system::error_code& failure);

// Before bind: lets a restarted server listen on its port at once (SO_REUSEADDR). Windows
// would let another program bind the same port with it, so there the port is taken
// exclusively instead (SO_EXCLUSIVEADDRUSE).
void prepare_listening(boost::asio::ip::tcp::acceptor& acceptor);

// Keeps at most about `bytes` unsent in the kernel where the OS can (Linux); elsewhere nothing.
void limit_unsent_bytes(boost::asio::ip::tcp::socket& socket, int bytes);

}  // namespace tovrel
