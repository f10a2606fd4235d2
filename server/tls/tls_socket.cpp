#include "server/tls/tls_socket.hpp"

#include "server/base/string_growth.hpp"
#include "server/tls_records.hpp"

#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace tovrel {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t max_write_bytes = TlsSocket::max_write_bytes;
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

// OpenSSL's error queue must be empty before each call whose result SSL_get_error explains.
// Clearing it walks all its slots even when it is empty, which a busy connection does for
// every record: look first.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

int gather_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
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

// A record the peer may not send (our alert to it), or the peer's own alert.
class RecordCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls record"; }
    std::string message(int ev) const override {
        if (ev == data_after_close) return "application data after close notify";
        if (ev >= peer_alert) return "the peer ended TLS with alert " + std::to_string(ev - peer_alert);
        return "a TLS record no peer may send (alert " + std::to_string(ev) + ")";
    }
    static constexpr int peer_alert = 256;
    static constexpr int data_after_close = 512;
};
const RecordCategory record_category;

// The connection an SSL object belongs to, for OpenSSL's callbacks.
int core_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void keep_traffic_secret(const SSL* ssl, const char* line);

constexpr std::uint64_t records_per_key = std::uint64_t(1) << 24;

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
    // Ciphertext taken from the socket, and the bytes of the records OpenSSL has begun to read.
    std::uint64_t socket_bytes = 0, record_bytes_seen = 0;
    std::uint64_t received = 0;
    bool reading = false;  // a read or a handshake step waits for the socket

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

    // Receive room asked for (receive_in_bulk); 0 for one record's.
    std::size_t bulk = 0;

    // During the handshake: what taking the records over from OpenSSL needs. The traffic
    // secrets come from OpenSSL's key log, the sequence numbers from counting the records it
    // reads and writes after each side's Finished.
    struct Handover {
        tls_records::TrafficSecret client, server;
        std::uint64_t records_in = 0, records_out = 0;
        bool keys_in = false, keys_out = false;
        bool spoiled = false;  // a key update or an alert went through OpenSSL: it keeps the records
    };
    std::unique_ptr<Handover> handover = std::make_unique<Handover>();

    // After the handshake (TLS 1.3 with AES-GCM): records sealed and opened here; OpenSSL
    // is done with.
    struct OwnRecords {
        OwnRecords(tls_records::Suite suite, const Handover& h)
            : in(suite, h.client, h.records_in), out(suite, h.server, h.records_out) {}
        tls_records::RecordReader in;
        tls_records::RecordKeys out;
        bool closed = false;       // our close_notify (or fatal alert) is out
        bool update_owed = false;  // the peer asked for new keys: ours change before our next data
    };
    std::unique_ptr<OwnRecords> own;

    Core(net::ip::tcp::socket s, net::ssl::context& context)
        : socket(std::move(s)), timer(socket.get_executor()) {
        ssl = SSL_new(context.native_handle());
        BIO* in = ssl ? BIO_new_socket(static_cast<int>(socket.native_handle()), BIO_NOCLOSE) : nullptr;
        BIO* out = in ? BIO_new(gather_method()) : nullptr;
        if (!out) {
            BIO_free(in);
            SSL_free(ssl);
            throw std::runtime_error("cannot set up TLS for a connection");
        }
        BIO_set_data(out, this);
        SSL_set_ex_data(ssl, core_index(), this);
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

    bool begun_record() const { return own ? own->in.begun_record() : socket_bytes != record_bytes_seen; }

    error_code failure(int ssl_error, int saved_errno) {
        if (timed_out) return boost::beast::error::timeout;
        const unsigned long e = ERR_peek_last_error();
        clear_errors();
        switch (ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            return net::error::eof;
        case SSL_ERROR_SYSCALL:
            if (e) return {static_cast<int>(e), net::error::get_ssl_category()};
            if (saved_errno) return {saved_errno, boost::system::system_category()};
            return net::ssl::error::stream_truncated;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
            return {static_cast<int>(e), net::error::get_ssl_category()};
        default:
            return {ssl_error, net::error::get_ssl_category()};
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
            if (errno != EAGAIN && errno != EWOULDBLOCK) send_error = sent_failure({errno, boost::system::system_category()});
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
            finish(std::move(finished[i].handler), false, send_error,
                   send_error ? std::size_t(0) : finished[i].bytes);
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

    void handshake_step(VoidHandler h, bool initiating, bool shutdown) {
        if (!socket.is_open()) return finish(std::move(h), initiating, closed());
        if (own) {
            if (shutdown) return shutdown_own(std::move(h), initiating);
            return finish(std::move(h), initiating, error_code(net::error::already_connected));
        }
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
            // OpenSSL keeps the records of other suites, or when the key log said nothing.
            if (!shutdown && handover && (!suite() || handover->client.empty() || handover->server.empty()))
                handover.reset();
            return after_flush(std::move(h), initiating);
        }
        const int err = SSL_get_error(ssl, r);
        flush();  // what OpenSSL answered so far, alerts included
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

    static long note_receive(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
                             std::size_t* got) {
        if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
            auto* core = reinterpret_cast<Core*>(BIO_get_callback_arg(bio));
            core->drained = result <= 0 || !got || *got < asked;
            if (result > 0 && got) core->socket_bytes += *got;
        }
        return result;
    }

    // Every record OpenSSL begins to read shows its header here: with the bytes taken from the
    // socket, it tells whether OpenSSL holds any bytes it has not yet placed in a record. The
    // records and messages each way also tell where the application keys begin.
    static void note_record(int write_p, int, int content_type, const void* bytes, std::size_t length, SSL*,
                            void* arg) {
        auto* core = static_cast<Core*>(arg);
        const auto* b = static_cast<const unsigned char*>(bytes);
        Handover* h = core->handover.get();
        if (content_type == SSL3_RT_HEADER && length == SSL3_RT_HEADER_LENGTH) {
            if (!write_p) core->record_bytes_seen += SSL3_RT_HEADER_LENGTH + (std::size_t(b[3]) << 8 | b[4]);
            if (h && write_p && h->keys_out) ++h->records_out;
            if (h && !write_p && h->keys_in) ++h->records_in;
            return;
        }
        if (!h) return;
        if (content_type == SSL3_RT_HANDSHAKE && length > 0) {
            if (b[0] == SSL3_MT_FINISHED) (write_p ? h->keys_out : h->keys_in) = true;
            if (b[0] == SSL3_MT_KEY_UPDATE) h->spoiled = true;
        } else if (content_type == SSL3_RT_ALERT) {
            h->spoiled = true;
        }
    }

    // Readiness once what the peer owes is here: the rest of a frame usually arrives a record
    // or two at a time, and each wake-up costs more than the bytes it brings.
    void mark_receive() {
        std::size_t want = 1;
        if (!begun_record()) {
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
        if (own) return own->in.release_if_empty();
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
        if (!socket.is_open()) return finish(std::move(h), initiating, closed(), std::size_t(0));
        expected = owed ? owed() : 0;
        if (handover && handover->spoiled) handover.reset();  // OpenSSL keeps the records
        if (handover && ready_to_take_over()) take_over_records();
        if (own) return read_own(buffer, std::move(h), initiating);
        if (expected > 0) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);  // more is due soon
        // Nothing held and the socket emptied last time: wait instead of a receive that finds nothing.
        if (drained && !SSL_has_pending(ssl)) return wait_then_read(buffer, std::move(h));
        auto* data = static_cast<char*>(buffer.data());
        std::size_t total = 0;
        clear_errors();
        for (;;) {
            std::size_t n = 0;
            errno = 0;
            const int r = SSL_read_ex(ssl, data + total, buffer.size() - total, &n);
            if (r == 1) {
                total += n;
                // More only while OpenSSL holds it: another receive would most likely find nothing.
                if (total == buffer.size() || !SSL_has_pending(ssl)) break;
                continue;
            }
            const int saved_errno = errno;
            const int err = SSL_get_error(ssl, r);
            if (total > 0) break;  // the error shows again on the next read
            if (err == SSL_ERROR_WANT_READ) {
                flush();  // a key update answered while reading
                return wait_then_read(buffer, std::move(h));
            }
            flush();
            return finish(std::move(h), initiating, failure(err, saved_errno), std::size_t(0));
        }
        clear_errors();
        flush();
        received += total;
        finish(std::move(h), initiating, error_code(), total);
    }

    // --- The records after the handshake, when this side seals and opens them ---

    // The suite whose records can be taken over from OpenSSL, if this connection has it.
    std::optional<tls_records::Suite> suite() const {
        if (!ssl || SSL_version(ssl) != TLS1_3_VERSION) return std::nullopt;
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        const std::uint32_t id = cipher ? SSL_CIPHER_get_id(cipher) : 0;
        if (id == TLS1_3_CK_AES_128_GCM_SHA256) return tls_records::Suite::aes_128_gcm_sha256;
        if (id == TLS1_3_CK_AES_256_GCM_SHA384) return tls_records::Suite::aes_256_gcm_sha384;
        return std::nullopt;
    }

    // OpenSSL holds nothing that is not yet ours: no record begun or read ahead, no plaintext
    // not yet taken, no close begun.
    bool ready_to_take_over() const {
        const Handover* h = handover.get();
        return h && h->keys_in && h->keys_out && !h->client.empty() && !h->server.empty() &&
               SSL_is_init_finished(ssl) && !SSL_has_pending(ssl) && socket_bytes == record_bytes_seen &&
               SSL_get_shutdown(ssl) == 0 && suite();
    }

    void take_over_records() {
        try {
            own = std::make_unique<OwnRecords>(*suite(), *handover);
        } catch (const std::exception&) {
            handover.reset();  // OpenSSL keeps the records
            return;
        }
        handover.reset();
        SSL_free(ssl);
        ssl = nullptr;
    }

    // Seals one record of `type` onto the send queue.
    void seal_record(std::span<const std::span<const unsigned char>> pieces, std::size_t plain, unsigned char type) {
        const std::size_t start = pending.size(), size = tls_records::RecordKeys::sealed_size(plain);
        resize_for_overwrite(pending, start + size);
        own->out.seal(pieces, type, reinterpret_cast<unsigned char*>(pending.data()) + start);
        appended += size;
    }
    void seal_control(unsigned char type, std::span<const unsigned char> content) {
        const std::span<const unsigned char> piece[1] = {content};
        seal_record(piece, content.size(), type);
    }

    // New keys of ours before our next data, when the peer asked or these have sealed enough
    // records (AES-GCM's limit per key).
    void update_keys_if_due() {
        if (!own->update_owed && own->out.sequence() < records_per_key) return;
        seal_control(tls_records::handshake, tls_records::key_update_message);
        own->out.update();
        own->update_owed = false;
    }

    // The peer asked for new keys of ours: now, rather than with our next data, which may be
    // long in coming.
    void answer_key_update() {
        if (!own->in.take_update_request() || own->closed) return;
        own->update_owed = true;
        update_keys_if_due();
        flush();
    }

    // Seals `pieces`, up to max_write_bytes, in records of the most they hold.
    std::size_t seal_own(const Gather& pieces) {
        update_keys_if_due();
        std::size_t plain = 0;
        for (std::size_t i = 0; i < pieces.count; ++i) plain += pieces.piece[i].size();
        plain = std::min(plain, max_write_bytes);
        reserve_for(pieces);
        std::size_t index = 0, offset = 0, taken = 0;
        while (taken < plain) {
            std::span<const unsigned char> parts[Gather::max];
            std::size_t count = 0, in_record = 0;
            while (in_record < tls_records::max_plaintext && taken + in_record < plain) {
                const auto& p = pieces.piece[index];
                const std::size_t n =
                    std::min({p.size() - offset, tls_records::max_plaintext - in_record, plain - taken - in_record});
                parts[count++] = {static_cast<const unsigned char*>(p.data()) + offset, n};
                in_record += n;
                offset += n;
                if (offset == p.size()) ++index, offset = 0;
            }
            seal_record({parts, count}, in_record, tls_records::application_data);
            taken += in_record;
        }
        return taken;
    }

    // Takes what the socket holds; 0 when it holds nothing yet (then `drained`), or on a
    // failure (in `ec`).
    std::size_t receive_own(error_code& ec) {
        const std::span<unsigned char> room = own->in.room(bulk);
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
            if (n > 0) {
                own->in.received(static_cast<std::size_t>(n));
                drained = static_cast<std::size_t>(n) < room.size();
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = timed_out ? error_code(boost::beast::error::timeout) : error_code(net::ssl::error::stream_truncated);
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) drained = true;
            else ec = sent_failure({errno, boost::system::system_category()});
            return 0;
        }
    }

    // How the peer's side ended, once it has.
    error_code peer_end() const {
        if (own->in.peer_alert() >= 0) return {RecordCategory::peer_alert + own->in.peer_alert(), record_category};
        if (own->in.peer_closed()) return net::error::eof;
        return {};
    }

    // A record we cannot accept: the peer hears why, nothing more is sent, and the read fails.
    error_code refuse(const tls_records::RecordError& e) {
        const unsigned char fatal[2] = {2, static_cast<unsigned char>(e.alert)};
        if (!own->closed) {
            seal_control(tls_records::alert, fatal);
            own->closed = true;
            flush();
        }
        const error_code ec(e.alert, record_category);
        if (!send_error) send_error = ec;
        return ec;
    }

    void read_own(net::mutable_buffer buffer, Handler h, bool initiating) {
        auto* data = static_cast<unsigned char*>(buffer.data());
        std::size_t total = 0;
        error_code ec;
        try {
            for (;;) {
                total = own->in.read(data, buffer.size());
                answer_key_update();
                if (total > 0 || peer_end()) break;
                // Nothing whole is held: receive, unless the socket emptied last time.
                if (drained || (receive_own(ec) == 0 && !ec)) return wait_then_read(buffer, std::move(h));
                if (ec) break;
            }
        } catch (const tls_records::RecordError& e) {
            ec = refuse(e);
            total = 0;
        } catch (const std::exception&) {
            ec = make_error_code(boost::system::errc::not_enough_memory);
            total = 0;
        }
        if (total > 0) {
            received += total;
            return finish(std::move(h), initiating, error_code(), total);
        }
        finish(std::move(h), initiating, ec ? ec : peer_end(), std::size_t(0));
    }

    // Our close_notify, then the peer's (what arrives before it is dropped).
    void shutdown_own(VoidHandler h, bool initiating) {
        if (!own->closed) {
            seal_control(tls_records::alert, tls_records::close_notify);
            own->closed = true;
        }
        flush();
        error_code ec;
        try {
            // A peer that goes on sending is not about to close: no waiting for it (as OpenSSL).
            unsigned char data[1];
            while (!peer_end()) {
                if (own->in.read(data, sizeof data) > 0)
                    return finish(std::move(h), initiating, error_code(RecordCategory::data_after_close, record_category));
                if (peer_end()) break;
                if (receive_own(ec) == 0 && !ec) {
                    wait_for_any_bytes();
                    reading = true;
                    socket.async_wait(net::socket_base::wait_read,
                                      [self = shared_from_this(), h = std::move(h)](error_code ec) mutable {
                                          self->reading = false;
                                          if (ec) return self->finish(std::move(h), false, self->sent_failure(ec));
                                          self->drained = false;
                                          self->shutdown_own(std::move(h), false);
                                      });
                    return;
                }
                if (ec) return finish(std::move(h), initiating, ec);
            }
        } catch (const tls_records::RecordError& e) {
            return finish(std::move(h), initiating, error_code(e.alert, record_category));
        } catch (const std::exception&) {
            return finish(std::move(h), initiating, make_error_code(boost::system::errc::not_enough_memory));
        }
        if (peer_end() != net::error::eof) return finish(std::move(h), initiating, peer_end());
        after_flush(std::move(h), initiating);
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

// OpenSSL's key log is the one way it gives out the traffic secrets: each line is
// "LABEL <client random> <secret>", in hex. Nothing of it is written anywhere.
void keep_traffic_secret(const SSL* ssl, const char* line) {
    auto* core = static_cast<TlsSocket::Core*>(SSL_get_ex_data(ssl, core_index()));
    if (!core || !core->handover) return;
    const std::string_view text(line);
    const auto label_end = text.find(' ');
    const auto random_end = label_end == text.npos ? text.npos : text.find(' ', label_end + 1);
    if (random_end == text.npos) return;
    const std::string_view label = text.substr(0, label_end), hex = text.substr(random_end + 1);
    tls_records::TrafficSecret* secret = label == "CLIENT_TRAFFIC_SECRET_0"   ? &core->handover->client
                                         : label == "SERVER_TRAFFIC_SECRET_0" ? &core->handover->server
                                                                              : nullptr;
    if (!secret || (hex.size() != 64 && hex.size() != 96)) return;
    unsigned char bytes[48];
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < hex.size() / 2; ++i)
        bytes[i] = static_cast<unsigned char>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    *secret = tls_records::TrafficSecret(std::span(bytes, hex.size() / 2));
    OPENSSL_cleanse(bytes, sizeof bytes);
}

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
    core_->owed = nullptr;  // it asks the layer above, which goes with this stream
    core_->timer.cancel();
    core_->socket.close(ignored);
}

TlsSocket::executor_type TlsSocket::get_executor() { return core_->socket.get_executor(); }
void TlsSocket::owed_by_peer(Owed owed) { core_->owed = std::move(owed); }
void TlsSocket::receive_in_bulk(std::size_t bytes) {
    core_->bulk = bytes;
    if (core_->ssl) SSL_set_default_read_buffer_len(core_->ssl, bytes);
}
bool TlsSocket::seals_records() const { return core_->own != nullptr; }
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

std::optional<TlsSocket::Written> TlsSocket::start_write(const Gather& pieces, Handler handler,
                                                        bool post_outcome) {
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
    if (c.own) {
        if (c.own->closed) return over(net::error::shut_down, 0);
        try {
            taken = c.seal_own(pieces);
        } catch (const std::exception&) {
            return over(make_error_code(boost::system::errc::not_enough_memory), 0);
        }
        index = pieces.count;
    } else {
        c.reserve_for(pieces);
    }
    // Small leading pieces (a frame header) share a record with the start of what follows.
    if (!c.own && pieces.count > 1 && pieces.piece[0].size() < record_bytes) {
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

void hand_records_over(net::ssl::context& context) {
    SSL_CTX_set_keylog_callback(context.native_handle(), keep_traffic_secret);
}

}  // namespace tovrel
