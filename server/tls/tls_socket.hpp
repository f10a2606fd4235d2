#pragma once
// A server-side TLS stream over OpenSSL, which reads the socket itself; its output is
// gathered into a send queue. One receive takes several records, and all records of one
// write leave in one send. An idle connection keeps no I/O buffers, and the send buffer
// exists only while there is something to send. Kernel TLS is asked for: where OpenSSL and
// the kernel offer it for the suite, the kernel opens the records received (the records
// sent go through the queue, so OpenSSL seals them).
// What a peer makes a connection do is bounded: a read gives its event loop back after a
// share of work (256 KiB or 64 records), a peer that sends more than 256 records without
// data in a row (key updates, warnings, empty records) gets close_notify and is read no
// more, and the records OpenSSL writes of its own while reading are counted (on_owed).
// Deadlines work like beast::tcp_stream's: once one passes, the socket is closed and the
// operation ends with beast::error::timeout.
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tovrel {

class TlsSocket {
public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using VoidHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Plaintext taken by one write. A screen frame fits whole; a bigger message goes a piece
    // at a time, so the ciphertext held beside it stays bounded (see unsent_bytes()).
    static constexpr std::size_t max_write_bytes = 256 * 1024;

    TlsSocket(next_layer_type socket, boost::asio::ssl::context& context);
    TlsSocket(TlsSocket&&) noexcept = default;
    TlsSocket& operator=(TlsSocket&&) noexcept = default;
    ~TlsSocket();

    executor_type get_executor();
    next_layer_type& next_layer();
    // Room held for ciphertext that has not left yet; none while nothing is being sent.
    std::size_t unsent_bytes() const;
    // Asked whenever a read is about to wait: the plaintext the peer is bound to send next
    // (the rest of a frame it has begun), or 0 when nothing is known. The wait then wakes once
    // all of it has arrived instead of for every record.
    using Owed = std::function<std::size_t()>;
    void owed_by_peer(Owed owed);
    // Room for ciphertext read ahead, from the next receive on: an admitted relay connection
    // takes a screen frame's records in one.
    void receive_in_bulk(std::size_t bytes);
    // Called at the end of a read during which OpenSSL wrote records of its own (answers to
    // the peer's key updates, alerts), which now wait to be sent with the rest (unsent_bytes()):
    // a peer that never reads must not pile them up unseen. It may close the socket. Without
    // it, a read fails once more than 64 KiB waits to be sent.
    void on_owed(std::function<void()> changed);
    // Plaintext read so far: a peer that sends anything at all (a pong included) moves it.
    std::uint64_t bytes_read() const;

    void expires_at(std::chrono::steady_clock::time_point when);
    void expires_after(std::chrono::steady_clock::duration after) {
        expires_at(std::chrono::steady_clock::now() + after);
    }
    void expires_never();

    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_handshake(VoidHandler(std::move(handler))); }, token);
    }
    // Sends close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_shutdown(VoidHandler(std::move(handler))); }, token);
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { start_read(first_mutable(b), Handler(std::move(handler))); },
            token, buffers);
    }
    // Takes all of `buffers` up to max_write_bytes: their records are sealed at once and go
    // out together. Two writes may wait at a time (a connection's messages and the WebSocket
    // layer's control frames), each completing once its records have left.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { start_write(gather(b), Handler(std::move(handler)), true); },
            token, buffers);
    }

    // Like async_write_some, except that when the write is over at once (all its records
    // left, or it failed) its outcome is returned and `handler` is let go uncalled: the
    // caller goes on without a turn of the event loop.
    struct Written {
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };
    template <class Buffers, class WriteHandler>
    std::optional<Written> write_some_now(const Buffers& buffers, WriteHandler&& handler) {
        return start_write(gather(buffers), Handler(std::forward<WriteHandler>(handler)), false);
    }

    struct Core;

private:
    struct Gather {
        static constexpr std::size_t max = 8;
        boost::asio::const_buffer piece[max];
        std::size_t count = 0;
    };

    template <class Buffers>
    static Gather gather(const Buffers& buffers) {
        Gather pieces;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && pieces.count < Gather::max; ++it)
            if (boost::asio::const_buffer piece(*it); piece.size() > 0) pieces.piece[pieces.count++] = piece;
        return pieces;
    }

    template <class Buffers>
    static boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }

    void start_handshake(VoidHandler handler);
    void start_shutdown(VoidHandler handler);
    void start_read(boost::asio::mutable_buffer buffer, Handler handler);
    // The outcome when the write is over at once, unless `post_outcome`: then `handler` gets
    // it through the event loop.
    std::optional<Written> start_write(const Gather& pieces, Handler handler, bool post_outcome);

    std::shared_ptr<Core> core_;
};

// The WebSocket close handshake's last step over this stream (found by Beast).
void teardown(boost::beast::role_type, TlsSocket& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, TlsSocket& stream, Handler&& handler) {
    stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace tovrel
