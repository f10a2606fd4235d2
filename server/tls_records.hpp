#pragma once
// TLS 1.3 application records under AES-GCM, sealed and opened here once OpenSSL has done
// the handshake (TlsSocket hands them over): the plaintext then goes straight between the
// caller's buffers and the ciphertext, without the copies OpenSSL's record layer makes on
// each side. Only what follows the handshake: application data, alerts and key updates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tovrel::tls_records {

enum class Suite { aes_128_gcm_sha256, aes_256_gcm_sha384 };

// Record content types and what the records hold.
constexpr unsigned char alert = 21, handshake = 22, application_data = 23;
constexpr std::size_t header_bytes = 5, tag_bytes = 16;
constexpr std::size_t max_plaintext = 16 * 1024;
// The longest body a peer may send: plaintext, its type and up to 255 bytes of padding, tag.
constexpr std::size_t max_body = max_plaintext + 256;
constexpr std::size_t max_record = header_bytes + max_body;

// A record no peer may send, named by the alert TLS gives for it.
class RecordError : public std::runtime_error {
public:
    enum Alert : unsigned char {
        unexpected_message = 10,
        bad_record_mac = 20,
        record_overflow = 22,
        illegal_parameter = 47,
        decode_error = 50,
    };
    RecordError(Alert a, const char* what) : std::runtime_error(what), alert(a) {}
    Alert alert;
};

// A traffic secret (32 or 48 bytes), wiped when dropped.
class TrafficSecret {
public:
    TrafficSecret() = default;
    explicit TrafficSecret(std::span<const unsigned char> bytes);
    TrafficSecret(const TrafficSecret&);
    TrafficSecret& operator=(const TrafficSecret&);
    ~TrafficSecret();
    std::span<const unsigned char> bytes() const { return {bytes_.data(), size_}; }
    bool empty() const { return size_ == 0; }

private:
    std::array<unsigned char, 48> bytes_{};
    std::size_t size_ = 0;
};

// The size of the whole record that starts `held`, once its header is in (0 before); throws
// RecordError for a header no peer may send after the handshake.
std::size_t record_size(std::span<const unsigned char> held);

// What a record held once opened: its inner content type and the content's length.
struct Opened {
    unsigned char type = 0;
    std::size_t size = 0;
};

// One direction's keys: the traffic secret, the key and IV made from it, and the sequence
// number of the next record.
class RecordKeys {
public:
    RecordKeys(Suite suite, const TrafficSecret& secret, std::uint64_t sequence);
    RecordKeys(const RecordKeys&) = delete;
    RecordKeys& operator=(const RecordKeys&) = delete;
    ~RecordKeys();

    // Writes one record of `type` holding the concatenation of `pieces` (at most
    // max_plaintext bytes together, unless they end in padding) to `out`, which has room
    // for sealed_size of them.
    void seal(std::span<const std::span<const unsigned char>> pieces, unsigned char type, unsigned char* out);
    static constexpr std::size_t sealed_size(std::size_t plaintext) {
        return header_bytes + plaintext + 1 + tag_bytes;
    }
    // Opens the whole record at `record` (see record_size): the first `room` bytes of its
    // body go to `out`, the rest stay in place (at the same offset in the body). Throws
    // RecordError unless it was sealed with these keys at this sequence number, or when it
    // holds no content type or more than max_plaintext.
    Opened open(std::span<unsigned char> record, unsigned char* out, std::size_t room);
    // The next generation of keys (a key update): from the next record on.
    void update();
    std::uint64_t sequence() const { return sequence_; }

private:
    void derive();
    void start_record(bool seal);

    Suite suite_;
    TrafficSecret secret_;
    std::array<unsigned char, 32> key_{};
    std::array<unsigned char, 12> iv_{};
    std::uint64_t sequence_ = 0;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The peer's records as they arrive: ciphertext taken in through room() and received(),
// application data given out by read(), whatever the sizes of either. The rest of what the
// peer may say (close_notify, an alert, a key update) shows in the state.
class RecordReader {
public:
    RecordReader(Suite suite, const TrafficSecret& secret, std::uint64_t sequence)
        : keys_(suite, secret, sequence) {}

    // Where the next receive goes: room for at least the rest of a record (or `bulk`
    // bytes, if more), made by moving what is held to the front when too little is left.
    std::span<unsigned char> room(std::size_t bulk);
    void received(std::size_t bytes) { to_ += bytes; }
    // Application data into `out`, up to `size`, from what is held: plaintext left over from
    // the last read, then whole records. Stops at the peer's close or alert. Throws
    // RecordError for a record the peer may not send; the connection is then over.
    std::size_t read(unsigned char* out, std::size_t size);

    // Bytes of a record are held that are not yet all of it.
    bool begun_record() const { return to_ > from_; }
    // Lets the buffer go if it holds nothing (an idle connection keeps none).
    void release_if_empty();
    bool peer_closed() const { return closed_; }
    // The alert the peer ended the connection with (other than close_notify), or -1.
    int peer_alert() const { return alert_; }
    // The peer changed its keys and asked for ours to change too (once per ask).
    bool take_update_request() { return std::exchange(update_asked_, false); }

private:
    bool open_next(unsigned char* out, std::size_t room, std::size_t& taken);
    void on_control(unsigned char type, std::span<const unsigned char> content);

    RecordKeys keys_;
    std::unique_ptr<unsigned char[]> held_;
    // held_[from_, to_) is still to open; [opened_from_, opened_to_) is plaintext of a record
    // opened in place that the last read had no room for.
    std::size_t capacity_ = 0, from_ = 0, to_ = 0, opened_from_ = 0, opened_to_ = 0;
    bool closed_ = false, update_asked_ = false;
    int alert_ = -1;
};

// A key update's content: the handshake message that asks for new keys, and whether the
// peer asks for ours to change too. Throws RecordError for any other handshake content.
bool parse_key_update(std::span<const unsigned char> content);
// Our key update, not asking the peer for one.
constexpr std::array<unsigned char, 5> key_update_message{24, 0, 0, 1, 0};
constexpr std::array<unsigned char, 2> close_notify{1, 0};

}  // namespace tovrel::tls_records
