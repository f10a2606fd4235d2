/*
 * Implements the socket calls for POSIX systems.
 */
#include "server/tls/socket_os.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tovrel {

std::size_t send_without_waiting(boost::asio::ip::tcp::socket& socket, std::string_view bytes,
                                 boost::system::error_code& failure) {
    for (;;) {
        // The flags apply to this call alone: it does not wait even on a blocking socket, and a
        // closed peer gives an error instead of a SIGPIPE.
        const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // A full socket also returns 0, but leaves the failure untouched; that is how callers tell
        // the two apart.
        if (errno != EAGAIN && errno != EWOULDBLOCK) failure = {errno, boost::system::system_category()};
        return 0;
    }
}

void prepare_listening(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

void limit_unsent_bytes(boost::asio::ip::tcp::socket& socket, int bytes) {
    // The result is ignored: if the option is refused, sending goes on without the limit.
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace tovrel
