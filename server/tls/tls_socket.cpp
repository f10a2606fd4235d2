#include "server/tls/tls_socket.hpp"

#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/socket.h>

namespace tovrel {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// One TLS record's plaintext.
constexpr std::size_t record_bytes = 16 * 1024;
// What a record adds to its plaintext: header, content type, tag (and padding, if any).
constexpr std::size_t record_overhead = 64;
// The least a record adds to its plaintext (header and tag), whatever the version and suite.
constexpr std::size_t least_record_overhead = 5 + 16;
// Of what the peer owes, this much may already sit in a record OpenSSL has begun to read.
constexpr std::size_t receive_slack = 20 * 1024;
// A wait for more than this wakes early: the kernel grows the receive buffer to hold what
// a wait asks for.
constexpr std::size_t max_receive_mark = 128 * 1024;
// The work a connection does in one turn of its event loop before the others on it get
// theirs: ciphertext taken from the socket, records OpenSSL began. A busy honest connection
// takes one receive (up to 160 KiB, ten records) a turn anyway; what OpenSSL has read ahead
// is still opened in the turn, so a flood of small records costs a turn at most that much.
constexpr std::size_t turn_bytes = 256 * 1024;
constexpr std::size_t turn_records = 64;
// Records without data in a row that a peer may send after the handshake. An ordinary peer
// sends a key update now and then; OpenSSL itself refuses more than 32 empty records or 5
// warnings in a row, but neither key updates nor those taking turns with them.
constexpr std::size_t max_records_without_data = 256;
// What may wait to be sent because of OpenSSL's own records written while reading (answers
// to key updates, alerts) on a connection whose user does not count it (TlsSocket::on_owed).
constexpr std::size_t max_owed_uncounted = 64 * 1024;

// OpenSSL's error queue must be empty before each call whose result SSL_get_error explains.
// Clearing it walks all its slots even when it is empty, which a busy connection does for
// every record: look first.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

int gather_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
// Flush only: asked whether it can hand records to kernel TLS, it says no (OpenSSL then keeps
// sealing them), since what it takes goes to our send queue, not to the socket.
long gather_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int gather_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// OpenSSL's output goes to the connection's send queue instead of straight to the socket.
BIO_METHOD* gather_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovrel send queue");
        if (!m || !BIO_meth_set_write_ex(m, gather_write) || !BIO_meth_set_ctrl(m, gather_ctrl) ||
            !BIO_meth_set_create(m, gather_create))
            throw std::runtime_error("cannot set up the TLS send queue");
        return m;
    }();
    return method;
}

// Why this stream gave up on a peer.
enum class Refusal { records_without_data = 1, owed_unread };
class RefusalCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls stream"; }
    std::string message(int ev) const override {
        if (ev == static_cast<int>(Refusal::records_without_data))
            return "more than " + std::to_string(max_records_without_data) + " TLS records without data in a row";
        return "the peer reads none of the TLS records it is owed";
    }
};
const RefusalCategory refusal_category;
error_code make_error(Refusal r) { return {static_cast<int>(r), refusal_category}; }

}  // namespace

struct TlsSocket::Core : std::enable_shared_from_this<Core> {
    net::ip::tcp::socket socket;
    SSL* ssl = nullptr;
    net::steady_timer timer;
    bool timed_out = false;
    // The last receive took less than it asked for: the next would most likely find nothing.
    bool drained = false;
    // Plaintext the peer is bound to send next, as last asked; the receive low-water mark as last set.
    Owed owed;
    std::size_t expected = 0;
    int receive_mark = 1;
    // Told when OpenSSL's own records wait to be sent (on_owed).
    std::function<void()> owed_to_peer;
    // Ciphertext taken from the socket, and the bytes of the records OpenSSL has begun to read.
    std::uint64_t socket_bytes = 0, record_bytes_seen = 0;
    std::uint64_t received = 0;
    bool reading = false;          // a read or a handshake step waits for the socket or its next turn
    bool established = false;      // the handshake is done
    bool kernel_receives = false;  // kernel TLS opens the records (OpenSSL asked it to)

    // This turn's work (see turn_bytes); the turn ended with the socket left unread for the
    // next one. Records begun since the last that brought data; the refusal that ended reading.
    std::size_t turn_taken = 0, turn_begun = 0;
    bool turn_over = false;
    std::size_t without_data = 0;
    error_code refused;

    // Ciphertext: `sending` is on its way to the socket, `pending` waits behind it.
    std::string pending, sending;
    std::size_t sending_from = 0;  // of `sending`, what left before the event loop took over
    bool flushing = false;
    std::uint64_t appended = 0, sent = 0;
    error_code send_error;

    // Writes, and the end of a handshake or shutdown, waiting for their records to leave.
    // Two writers at most: the connection's messages and the WebSocket layer's control frames.
    struct WaitingWrite {
        Handler handler;
        std::size_t bytes = 0;
        std::uint64_t target = 0;
    };
    WaitingWrite writes[2];
    std::size_t write_count = 0;
    VoidHandler control_handler;
    std::uint64_t control_target = 0;

    Core(net::ip::tcp::socket s, net::ssl::context& context) : socket(std::move(s)), timer(socket.get_executor()) {
        ssl = SSL_new(context.native_handle());
        BIO* in = ssl ? BIO_new_socket(static_cast<int>(socket.native_handle()), BIO_NOCLOSE) : nullptr;
        BIO* out = in ? BIO_new(gather_method()) : nullptr;
        if (!out) {
            BIO_free(in);
            SSL_free(ssl);
            throw std::runtime_error("cannot set up TLS for a connection");
        }
        BIO_set_data(out, this);
        BIO_set_callback_arg(in, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(in, note_receive);
        SSL_set_msg_callback(ssl, note_record);
        SSL_set_msg_callback_arg(ssl, this);
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        // Buffers are let go while the connection idles (see wait_then_read), not after
        // every record of a busy one.
        SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        socket.non_blocking(true);
    }
    ~Core() { SSL_free(ssl); }

    bool begun_record() const { return socket_bytes != record_bytes_seen; }

    error_code failure(int ssl_error, int saved_errno) {
        if (timed_out) return boost::beast::error::timeout;
        const unsigned long e = ERR_peek_last_error();
        clear_errors();
        switch (ssl_error) {
            case SSL_ERROR_ZERO_RETURN: return net::error::eof;
            case SSL_ERROR_SYSCALL:
                if (e) return {static_cast<int>(e), net::error::get_ssl_category()};
                if (saved_errno) return {saved_errno, boost::system::system_category()};
                return net::ssl::error::stream_truncated;
            case SSL_ERROR_SSL:
                if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
                return {static_cast<int>(e), net::error::get_ssl_category()};
            default: return {ssl_error, net::error::get_ssl_category()};
        }
    }

    error_code sent_failure(error_code ec) const { return timed_out ? boost::beast::error::timeout : ec; }

    // Completes `h` through its executor; never from inside the initiating call.
    template <class H, class... Args>
    void finish(H h, bool initiating, Args... args) {
        auto ex = net::get_associated_executor(h, socket.get_executor());
        auto call = [h = std::move(h), args...]() mutable { std::move(h)(args...); };
        if (initiating)
            net::post(socket.get_executor(), net::bind_executor(ex, std::move(call)));
        else
            net::dispatch(ex, std::move(call));
    }

    void flush() {
        if (flushing || pending.empty()) return;
        if (send_error) {
            pending.clear();
            return;
        }
        // Most of the time the kernel takes it all at once: send now, and leave only what it
        // did not take to the event loop.
        const std::size_t now = send_now(pending);
        if (send_error) {
            pending.clear();
            return;
        }
        sent += now;
        if (now == pending.size()) {
            std::string().swap(pending);  // an idle connection keeps no send buffer
            return;
        }
        flushing = true;
        sending.swap(pending);
        sending_from = now;
        net::async_write(socket, net::buffer(sending) + now,
                         [done = SendDone(shared_from_this())](error_code ec, std::size_t) mutable {
                             done.take()->on_sent(ec);
                         });
    }

    // What of `bytes` the socket takes without waiting; a failure goes to send_error. Once it
    // takes less than all, it is full (the peer is behind): no second try, which would fail.
    std::size_t send_now(const std::string& bytes) {
        for (;;) {
            const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                send_error = sent_failure({errno, boost::system::system_category()});
            return 0;
        }
    }

    // The send's completion. The handlers waiting for it own the connection, which owns this
    // core: if the event loop drops the send unfinished (it is being destroyed), they are let
    // go here, or the whole connection would never be freed.
    class SendDone {
    public:
        explicit SendDone(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        SendDone(SendDone&&) noexcept = default;
        SendDone& operator=(SendDone&&) = delete;
        ~SendDone() {
            if (core_) core_->drop_waiting();
        }
        std::shared_ptr<Core> take() { return std::move(core_); }

    private:
        std::shared_ptr<Core> core_;
    };

    void drop_waiting() {
        Handler write[2];
        VoidHandler control;
        for (std::size_t i = 0; i < write_count; ++i) write[i].swap(writes[i].handler);
        write_count = 0;
        control.swap(control_handler);
    }

    void on_sent(error_code ec) {
        flushing = false;
        if (ec) {
            send_error = sent_failure(ec);
            pending.clear();
        } else {
            sent += sending.size() - sending_from;
        }
        // An idle connection keeps no send buffer.
        std::string().swap(sending);
        if (pending.empty()) std::string().swap(pending);
        flush();
        complete_sent_writes();
        if (control_handler && (send_error || sent >= control_target))
            finish(std::move(control_handler), false, send_error);
    }

    // Completes, in order, the writes whose records have all left (or all, after a failure).
    void complete_sent_writes() {
        std::size_t done = 0;
        while (done < write_count && (send_error || sent >= writes[done].target)) ++done;
        if (done == 0) return;
        // (Swapped, not moved: move assignment of the handler type recurses in Boost 1.81.)
        WaitingWrite finished[2];
        for (std::size_t i = 0; i < write_count; ++i) {
            WaitingWrite& to = i < done ? finished[i] : writes[i - done];
            to.handler.swap(writes[i].handler);
            to.bytes = writes[i].bytes;
            to.target = writes[i].target;
        }
        write_count -= done;
        for (std::size_t i = 0; i < done; ++i)
            finish(std::move(finished[i].handler), false, send_error, send_error ? std::size_t(0) : finished[i].bytes);
    }

    // Completes `h` once everything OpenSSL has written so far is sent.
    void after_flush(VoidHandler h, bool initiating) {
        flush();
        if (!flushing) return finish(std::move(h), initiating, send_error);
        control_handler.swap(h);  // (move assignment of this type recurses in Boost 1.81)
        control_target = appended;
    }

    // OpenSSL reads the descriptor by its number: once the socket is closed, that number may
    // belong to another connection already.
    error_code closed() const {
        return timed_out ? error_code(boost::beast::error::timeout) : error_code(net::error::bad_descriptor);
    }

    // --- The bounds on what a peer makes this connection do ---

    void begin_turn() {
        turn_taken = turn_begun = 0;
        turn_over = false;
    }
    bool turn_spent() const { return turn_taken >= turn_bytes || turn_begun >= turn_records; }

    // A step that ends a turn with the socket left unread goes on in the next turn, after
    // the other connections of this event loop have had theirs.
    template <class Step>
    void next_turn(Step step) {
        reading = true;
        net::post(socket.get_executor(), [self = shared_from_this(), step = std::move(step)]() mutable {
            self->reading = false;
            step(*self);
        });
    }

    // Too many records without data in a row: the peer is told with close_notify (OpenSSL
    // has no call to send an alert of our choosing) and nothing more of it is read.
    error_code refuse_records_without_data() {
        if (!refused) {
            refused = make_error(Refusal::records_without_data);
            if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
                clear_errors();
                SSL_shutdown(ssl);
                clear_errors();
            }
            flush();
        }
        return refused;
    }

    // OpenSSL wrote records of its own while reading (answers to key updates, alerts): they
    // wait to be sent like any other. The user counts them with the rest of what the
    // connection holds; uncounted, a peer that lets too much of them pile up is refused.
    // False when it is.
    bool note_owed(std::uint64_t appended_before) {
        if (appended == appended_before) return true;
        if (owed_to_peer) {
            owed_to_peer();
            return true;
        }
        if (appended - sent <= max_owed_uncounted) return true;
        if (!refused) refused = make_error(Refusal::owed_unread);
        return false;
    }

    void handshake_step(VoidHandler h, bool initiating, bool shutdown) {
        if (refused) return finish(std::move(h), initiating, refused);
        if (!socket.is_open()) return finish(std::move(h), initiating, closed());
        begin_turn();
        const std::uint64_t appended_before = appended;
        clear_errors();
        errno = 0;
        int r = shutdown ? SSL_shutdown(ssl) : SSL_do_handshake(ssl);
        if (shutdown && r == 0) {
            // Ours is out; now the peer's.
            flush();
            clear_errors();
            errno = 0;
            r = SSL_shutdown(ssl);
        }
        const int saved_errno = errno;
        if (r == 1) {
            if (!shutdown && !established) {
                established = true;
                kernel_receives = BIO_get_ktls_recv(SSL_get_rbio(ssl));
            }
            return after_flush(std::move(h), initiating);
        }
        const int err = SSL_get_error(ssl, r);
        flush();  // what OpenSSL answered so far, alerts included
        if (without_data > max_records_without_data)
            return finish(std::move(h), initiating, refuse_records_without_data());
        if (!note_owed(appended_before)) return finish(std::move(h), initiating, refused);
        if (err == SSL_ERROR_WANT_READ && turn_over) {
            return next_turn([h = std::move(h), shutdown](Core& self) mutable {
                self.handshake_step(std::move(h), false, shutdown);
            });
        }
        if (err == SSL_ERROR_WANT_READ) {
            release_buffers_when_idle();  // a client that stalls mid-handshake holds no buffers
            if (shutdown) wait_for_any_bytes();
            reading = true;
            socket.async_wait(net::socket_base::wait_read,
                              [self = shared_from_this(), h = std::move(h), shutdown](error_code ec) mutable {
                                  self->reading = false;
                                  if (ec) return self->finish(std::move(h), false, self->sent_failure(ec));
                                  self->handshake_step(std::move(h), false, shutdown);
                              });
            return;
        }
        finish(std::move(h), initiating, failure(err, saved_errno));
    }

    // Before each receive OpenSSL makes: once this turn's share is taken, the socket looks
    // empty to it until the next turn (and for good once the peer has sent too many records
    // without data). After: what the receive took.
    static long note_receive(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
                             std::size_t* got) {
        auto* core = reinterpret_cast<Core*>(BIO_get_callback_arg(bio));
        if (operation == BIO_CB_READ) {
            if (!core->turn_spent() && core->without_data <= max_records_without_data) return result;
            core->turn_over = true;
            BIO_set_retry_read(bio);
            return -1;
        }
        if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
            core->drained = result <= 0 || !got || *got < asked;
            if (result > 0 && got) {
                core->socket_bytes += *got;
                core->turn_taken += *got;
            }
        }
        return result;
    }

    // Every record OpenSSL begins to read shows its header here: with the bytes taken from the
    // socket, it tells whether OpenSSL holds any bytes it has not yet placed in a record; and
    // it counts the records of this turn and those since the last that brought data.
    static void note_record(int write_p, int, int content_type, const void* bytes, std::size_t length, SSL*,
                            void* arg) {
        if (write_p || content_type != SSL3_RT_HEADER || length != SSL3_RT_HEADER_LENGTH) return;
        auto* core = static_cast<Core*>(arg);
        const auto* b = static_cast<const unsigned char*>(bytes);
        core->record_bytes_seen += SSL3_RT_HEADER_LENGTH + (std::size_t(b[3]) << 8 | b[4]);
        ++core->turn_begun;
        if (core->established) ++core->without_data;
    }

    // Readiness once what the peer owes is here: the rest of a frame usually arrives a record
    // or two at a time, and each wake-up costs more than the bytes it brings. (Not when the
    // kernel opens the records: then its readiness is its own.)
    void mark_receive() {
        std::size_t want = 1;
        if (kernel_receives) {
            // a record at a time, as the kernel hands them out
        } else if (!begun_record()) {
            // No begun record is held, so all of it is still to come, in records of at most
            // 16 KiB, each with its overhead.
            if (expected >= max_receive_mark)
                want = max_receive_mark;
            else if (expected > 0)
                want = expected + (expected + record_bytes - 1) / record_bytes * least_record_overhead;
        } else if (expected > receive_slack) {
            want = expected - receive_slack;
        }
        want = std::min(want, max_receive_mark);
        if (static_cast<int>(want) == receive_mark) return;
        receive_mark = static_cast<int>(want);
        error_code ignored;
        socket.set_option(net::socket_base::receive_low_watermark(receive_mark), ignored);
    }

    // The peer's close_notify is a few bytes: a mark left from the middle of a message would
    // never let the wait for it wake.
    void wait_for_any_bytes() {
        expected = 0;
        mark_receive();
    }

    // Between messages the peer may stay silent for days: OpenSSL's buffers go now, and a
    // write meanwhile (a ping, a frame to a viewer) releases its own when done. In the
    // middle of a message the peer is bound to send more soon: they stay.
    void release_buffers_when_idle() {
        if (expected > 0) return;
        SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        SSL_free_buffers(ssl);  // keeps what still holds unread or unsent bytes
    }

    void wait_then_read(net::mutable_buffer buffer, Handler h) {
        release_buffers_when_idle();
        mark_receive();
        reading = true;
        socket.async_wait(net::socket_base::wait_read,
                          [self = shared_from_this(), buffer, h = std::move(h)](error_code ec) mutable {
                              self->reading = false;
                              if (ec) return self->finish(std::move(h), false, self->sent_failure(ec), std::size_t(0));
                              self->drained = false;
                              self->read_step(buffer, std::move(h), false);
                          });
    }

    void read_step(net::mutable_buffer buffer, Handler h, bool initiating) {
        if (refused) return finish(std::move(h), initiating, refused, std::size_t(0));
        if (!socket.is_open()) return finish(std::move(h), initiating, closed(), std::size_t(0));
        expected = owed ? owed() : 0;
        if (expected > 0) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);  // more is due soon
        // Nothing held and the socket emptied last time: wait instead of a receive that finds nothing.
        if (drained && !SSL_has_pending(ssl)) return wait_then_read(buffer, std::move(h));
        begin_turn();
        const std::uint64_t appended_before = appended;
        auto* data = static_cast<char*>(buffer.data());
        std::size_t total = 0;
        error_code ec;
        clear_errors();
        for (;;) {
            std::size_t n = 0;
            errno = 0;
            const int r = SSL_read_ex(ssl, data + total, buffer.size() - total, &n);
            if (without_data > max_records_without_data) {
                ec = refuse_records_without_data();
                total = 0;
                break;
            }
            if (r == 1) {
                total += n;
                without_data = 0;
                // More only while OpenSSL holds it (another receive would most likely find
                // nothing), and while this turn lasts.
                if (total == buffer.size() || !SSL_has_pending(ssl) || turn_spent()) break;
                continue;
            }
            const int saved_errno = errno;
            const int err = SSL_get_error(ssl, r);
            if (total > 0) break;  // the error shows again on the next read
            flush();               // a key update answered, or OpenSSL's alert
            if (!note_owed(appended_before)) return finish(std::move(h), initiating, refused, std::size_t(0));
            if (err == SSL_ERROR_WANT_READ && turn_over) {
                return next_turn(
                    [buffer, h = std::move(h)](Core& self) mutable { self.read_step(buffer, std::move(h), false); });
            }
            if (err == SSL_ERROR_WANT_READ) return wait_then_read(buffer, std::move(h));
            return finish(std::move(h), initiating, failure(err, saved_errno), std::size_t(0));
        }
        clear_errors();
        flush();
        if (!note_owed(appended_before) && !ec) return finish(std::move(h), initiating, refused, std::size_t(0));
        received += total;
        finish(std::move(h), initiating, ec, total);
    }

    // Room for the records of one write at once, instead of growing (and copying) the send
    // queue record by record.
    void reserve_for(const Gather& pieces) {
        std::size_t plain = 0;
        for (std::size_t i = 0; i < pieces.count; ++i) plain += pieces.piece[i].size();
        plain = std::min(plain, max_write_bytes);
        const std::size_t records = plain / record_bytes + 2;
        pending.reserve(pending.size() + plain + records * record_overhead);
    }

    bool seal(const char* data, std::size_t size, error_code& ec) {
        std::size_t n = 0;
        clear_errors();
        errno = 0;
        const int r = SSL_write_ex(ssl, data, size, &n);
        if (r == 1) return true;
        const int saved_errno = errno;
        ec = failure(SSL_get_error(ssl, r), saved_errno);
        return false;
    }
};

namespace {

int gather_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* core = static_cast<TlsSocket::Core*>(BIO_get_data(bio));
    core->pending.append(data, size);
    core->appended += size;
    *written = size;
    return 1;
}

}  // namespace

TlsSocket::TlsSocket(next_layer_type socket, net::ssl::context& context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {}

TlsSocket::~TlsSocket() {
    if (!core_) return;
    // Pending operations end now and let go of the connection.
    error_code ignored;
    core_->owed = nullptr;  // these ask the layer above, which goes with this stream
    core_->owed_to_peer = nullptr;
    try {
        core_->timer.cancel();
    } catch (const boost::system::system_error&) {
        // A timer that cannot be cancelled is gone with the stream anyway.
    }
    core_->socket.close(ignored);
}

TlsSocket::executor_type TlsSocket::get_executor() { return core_->socket.get_executor(); }
void TlsSocket::owed_by_peer(Owed owed) { core_->owed = std::move(owed); }
void TlsSocket::on_owed(std::function<void()> changed) { core_->owed_to_peer = std::move(changed); }
void TlsSocket::receive_in_bulk(std::size_t bytes) { SSL_set_default_read_buffer_len(core_->ssl, bytes); }
std::size_t TlsSocket::unsent_bytes() const { return core_->pending.capacity() + core_->sending.capacity(); }
TlsSocket::next_layer_type& TlsSocket::next_layer() { return core_->socket; }
std::uint64_t TlsSocket::bytes_read() const { return core_->received; }

void TlsSocket::expires_at(std::chrono::steady_clock::time_point when) {
    core_->timer.expires_at(when);
    core_->timer.async_wait([weak = std::weak_ptr<Core>(core_)](error_code ec) {
        auto core = weak.lock();
        if (ec || !core) return;
        core->timed_out = true;
        error_code ignored;
        core->socket.close(ignored);
    });
}

void TlsSocket::expires_never() { core_->timer.cancel(); }

void TlsSocket::start_handshake(VoidHandler handler) { core_->handshake_step(std::move(handler), true, false); }
void TlsSocket::start_shutdown(VoidHandler handler) { core_->handshake_step(std::move(handler), true, true); }

void TlsSocket::start_read(net::mutable_buffer buffer, Handler handler) {
    if (buffer.size() == 0) return core_->finish(std::move(handler), true, error_code(), std::size_t(0));
    core_->read_step(buffer, std::move(handler), true);
}

std::optional<TlsSocket::Written> TlsSocket::start_write(const Gather& pieces, Handler handler, bool post_outcome) {
    Core& c = *core_;
    const auto over = [&](error_code ec, std::size_t bytes) -> std::optional<Written> {
        if (!post_outcome) return Written{ec, bytes};
        core_->finish(std::move(handler), true, ec, bytes);
        return std::nullopt;
    };
    if (c.timed_out || c.send_error)
        return over(c.timed_out ? error_code(boost::beast::error::timeout) : c.send_error, 0);
    if (c.write_count == std::size(c.writes)) return over(net::error::in_progress, 0);
    std::size_t taken = 0;
    std::size_t index = 0, offset = 0;
    error_code ec;
    c.reserve_for(pieces);
    // Small leading pieces (a frame header) share a record with the start of what follows.
    if (pieces.count > 1 && pieces.piece[0].size() < record_bytes) {
        char record[record_bytes];
        while (index < pieces.count && taken < record_bytes) {
            const auto& p = pieces.piece[index];
            const std::size_t n = std::min(p.size() - offset, record_bytes - taken);
            std::memcpy(record + taken, static_cast<const char*>(p.data()) + offset, n);
            taken += n;
            offset += n;
            if (offset == p.size()) ++index, offset = 0;
        }
        c.seal(record, taken, ec);
    }
    for (; !ec && index < pieces.count && taken < max_write_bytes; ++index, offset = 0) {
        const auto& p = pieces.piece[index];
        const std::size_t n = std::min(p.size() - offset, max_write_bytes - taken);
        if (c.seal(static_cast<const char*>(p.data()) + offset, n, ec)) taken += n;
    }
    c.flush();
    if (ec) return over(ec, 0);
    if (!c.flushing) return over(c.send_error, c.send_error ? 0 : taken);
    Core::WaitingWrite& w = c.writes[c.write_count++];
    w.handler.swap(handler);  // (move assignment of this type recurses in Boost 1.81)
    w.bytes = taken;
    w.target = c.appended;
    return std::nullopt;
}

void teardown(boost::beast::role_type, TlsSocket& stream, error_code& ec) { stream.next_layer().close(ec); }

}  // namespace tovrel
