#include "server/tls/socket_os.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <winsock2.h>

namespace tovrel {

// Winsock has no per-call "don't wait" flag: the socket is switched to non-blocking once,
// which overlapped reads and writes on it ignore.
std::size_t send_without_waiting(boost::asio::ip::tcp::socket& socket, std::string_view bytes,
                                 boost::system::error_code& failure) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) {
        failure = ec;
        return 0;
    }
    const std::size_t n = socket.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return 0;
    if (ec) failure = ec;
    return n;
}

void prepare_listening(boost::asio::ip::tcp::acceptor& acceptor) {
    const BOOL on = TRUE;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
        throw boost::system::system_error(WSAGetLastError(), boost::system::system_category(),
                                          "cannot hold the port exclusively");
}

// Windows has no unsent low-water mark; its own send buffer sizing stays.
void limit_unsent_bytes(boost::asio::ip::tcp::socket&, int) {}

}  // namespace tovrel
