/*
 * Seals and opens TLS 1.3 records with AES-GCM once the traffic secrets are known. RecordKeys
 * expands a secret into a key and an IV and numbers the records it handles, so both ends must
 * process them in the same order. RecordReader keeps received bytes in one buffer: room() gives
 * space to receive into, and read() opens the whole records held, hands out their application data
 * and lets alerts and key updates change the reader's state. What a peer's record gets wrong is
 * thrown as RecordError; a failing library call or a bad argument ends in a standard exception.
 */
#include "server/tls_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace tovrel::tls_records {

namespace {

struct SuiteFacts {
    const char* cipher;  // OpenSSL's names
    const char* digest;
    std::size_t key_bytes;
    // Length of the digest and also of a traffic secret for the suite, which is why RecordKeys
    // checks secrets against it.
    std::size_t hash_bytes;
};

SuiteFacts facts(Suite suite) {
    return suite == Suite::aes_128_gcm_sha256 ? SuiteFacts{"AES-128-GCM", "SHA256", 16, 32}
                                              : SuiteFacts{"AES-256-GCM", "SHA384", 32, 48};
}

[[noreturn]] void crypto_failed(const char* what) { throw std::runtime_error(what); }

// Fetched once: a fetch by name per record would cost more than the record's own work.
const EVP_CIPHER* cipher(Suite suite) {
    // Function statics are set up once even with several threads. A fetch that failed stays null,
    // so each later call for that suite throws again.
    static EVP_CIPHER* const aes_128 = EVP_CIPHER_fetch(nullptr, facts(Suite::aes_128_gcm_sha256).cipher, nullptr);
    static EVP_CIPHER* const aes_256 = EVP_CIPHER_fetch(nullptr, facts(Suite::aes_256_gcm_sha384).cipher, nullptr);
    const EVP_CIPHER* c = suite == Suite::aes_128_gcm_sha256 ? aes_128 : aes_256;
    if (!c) crypto_failed("AES-GCM is not available");
    return c;
}

// HKDF-Expand-Label(secret, label, "", out.size()) of TLS 1.3.
void expand_label(Suite suite, std::span<const unsigned char> secret, std::string_view label,
                  std::span<unsigned char> out) {
    static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!hkdf) crypto_failed("HKDF is not available");
    constexpr std::string_view prefix = "tls13 ";
    // Output length (2 bytes), label length, prefix with label, context length. The longest label
    // used here, "traffic upd", takes 17 of the 32 bytes with its prefix. For a 16-byte "key" the
    // bytes are 0, 16, 9, "tls13 key", 0, so n ends at 13.
    unsigned char info[2 + 1 + 32 + 1];
    std::size_t n = 0;
    info[n++] = static_cast<unsigned char>(out.size() >> 8);
    info[n++] = static_cast<unsigned char>(out.size());
    info[n++] = static_cast<unsigned char>(prefix.size() + label.size());
    n = std::copy(prefix.begin(), prefix.end(), info + n) - info;
    n = std::copy(label.begin(), label.end(), info + n) - info;
    info[n++] = 0;  // no context

    // The secret is already a uniform key, so HKDF's extract step is left out; with it the keys
    // would differ from the peer's.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    std::string digest = facts(suite).digest;
    // The parameters point at the locals above and at the secret instead of copying them, so all
    // of these must outlive the derive call.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, n),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf);
    const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) crypto_failed("cannot derive TLS traffic keys");
}

}  // namespace

TrafficSecret::TrafficSecret(std::span<const unsigned char> bytes) {
    if (bytes.size() != 32 && bytes.size() != 48) throw std::invalid_argument("a traffic secret has 32 or 48 bytes");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    size_ = bytes.size();
}
TrafficSecret::TrafficSecret(const TrafficSecret& other) : bytes_(other.bytes_), size_(other.size_) {}
TrafficSecret& TrafficSecret::operator=(const TrafficSecret& other) {
    bytes_ = other.bytes_;
    size_ = other.size_;
    return *this;
}
// OPENSSL_cleanse is used because a plain memset just before the object's end may be optimised
// away. The whole array is wiped, whatever the secret's size.
TrafficSecret::~TrafficSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Returns the full size of the record at the front of `held`, or 0 while its header is incomplete.
// The size may exceed what is held, so the caller has to compare. A bad header throws at once,
// without waiting for the body.
std::size_t record_size(std::span<const unsigned char> held) {
    if (held.size() < header_bytes) return 0;
    // Everything after the handshake is protected and says it is application data.
    if (held[0] != application_data) throw RecordError(RecordError::unexpected_message, "an unprotected TLS record");
    if (held[1] != 3 || held[2] != 3) throw RecordError(RecordError::decode_error, "a TLS record of another version");
    // Big-endian length: bytes 1 and 0 give a body of 256, so 261 with the 5-byte header.
    const std::size_t body = std::size_t(held[3]) << 8 | held[4];
    if (body > max_body) throw RecordError(RecordError::record_overflow, "a TLS record over the limit");
    // The least a body can hold is the content type and the tag. open() subtracts the tag's size
    // unchecked and relies on this bound.
    if (body < 1 + tag_bytes) throw RecordError(RecordError::decode_error, "a TLS record too short to be sealed");
    return header_bytes + body;
}

// `sequence` is the number of the next record, so a connection can be taken over after some
// records have already passed under this secret.
RecordKeys::RecordKeys(Suite suite, const TrafficSecret& secret, std::uint64_t sequence)
    : suite_(suite), secret_(secret), sequence_(sequence) {
    if (secret.bytes().size() != facts(suite).hash_bytes)
        throw std::invalid_argument("the traffic secret does not fit the cipher suite");
    derive();
}

RecordKeys::~RecordKeys() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(iv_.data(), iv_.size());
}

// Leaves sequence_ alone: the constructor keeps the number it was given, while update() sets it to
// 0. AES-128 fills just the first 16 bytes of key_.
void RecordKeys::derive() {
    expand_label(suite_, secret_.bytes(), "key", std::span(key_).first(facts(suite_).key_bytes));
    expand_label(suite_, secret_.bytes(), "iv", iv_);
    // The context holds the old key's schedule: made anew on the next record.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void RecordKeys::update() {
    std::array<unsigned char, 48> next{};
    const std::size_t size = facts(suite_).hash_bytes;
    expand_label(suite_, secret_.bytes(), "traffic upd", std::span(next).first(size));
    // The old secret has to be expanded before it is replaced, and derive() must run after, since
    // it reads secret_.
    secret_ = TrafficSecret(std::span(next).first(size));
    OPENSSL_cleanse(next.data(), next.size());
    sequence_ = 0;
    derive();
}

// The record's nonce is the IV with the sequence number laid over its last 8 bytes.
void RecordKeys::start_record(bool seal) {
    std::array<unsigned char, 12> nonce = iv_;
    // Sequence 258 (0x0102) changes nonce[11] by 0x02 and nonce[10] by 0x01; the first 4 bytes
    // stay those of the IV. GCM breaks if a nonce repeats under one key, so each sealed record
    // needs its own number.
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
    bool ok;
    if (!ctx_) {
        ctx_ = EVP_CIPHER_CTX_new();
        ok = ctx_ && EVP_CipherInit_ex2(ctx_, cipher(suite_), key_.data(), nonce.data(), seal ? 1 : 0, nullptr) == 1;
    } else {
        // Null cipher and key keep the key schedule already in the context; just the nonce is new.
        ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr) == 1;
    }
    if (!ok) crypto_failed("cannot start a TLS record");
}

// Joins the pieces into one record. `out` must have room for the header, the plaintext, one type
// byte and the tag: pieces of 10 and 20 bytes give a body of 47 and 52 bytes in all.
void RecordKeys::seal(std::span<const std::span<const unsigned char>> pieces, unsigned char type,
                      unsigned char* out) {
    std::size_t plain = 0;
    for (const auto& p : pieces) plain += p.size();
    if (plain > max_body - tag_bytes - 1) throw std::invalid_argument("more than a TLS record holds");
    const std::size_t body = plain + 1 + tag_bytes;
    out[0] = application_data;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    start_record(true);
    int n = 0;
    // A null output makes these bytes additional data: authenticated but not encrypted. The
    // header, length included, must therefore be final by now.
    bool ok = EVP_EncryptUpdate(ctx_, nullptr, &n, out, header_bytes) == 1;
    unsigned char* at = out + header_bytes;
    for (const auto& p : pieces) {
        if (p.empty()) continue;
        ok = ok && EVP_EncryptUpdate(ctx_, at, &n, p.data(), static_cast<int>(p.size())) == 1;
        at += n;
    }
    // The real type travels encrypted behind the content; the header outside shows application
    // data whatever it is.
    ok = ok && EVP_EncryptUpdate(ctx_, at, &n, &type, 1) == 1;
    at += n;
    ok = ok && EVP_EncryptFinal_ex(ctx_, at, &n) == 1;
    at += n;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, tag_bytes, at) == 1;
    if (!ok || at != out + header_bytes + plain + 1) crypto_failed("cannot seal a TLS record");
    // Counted after success, so a failed seal uses up no number.
    ++sequence_;
}

// Needs a whole record as measured by record_size(). The first min(room, sealed) bytes are
// decrypted into `out`, the rest in place at the same offsets: with 101 sealed bytes and a room of
// 64, body[64] to body[100] hold the remainder.
Opened RecordKeys::open(std::span<unsigned char> record, unsigned char* out, std::size_t room) {
    const std::size_t sealed = record.size() - header_bytes - tag_bytes;
    const std::size_t first = std::min(room, sealed);
    unsigned char* body = record.data() + header_bytes;
    start_record(false);
    int n = 0;
    // (The tag goes in first: opening in place writes over the body before it.)
    bool ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, tag_bytes, body + sealed) == 1 &&
              EVP_DecryptUpdate(ctx_, nullptr, &n, record.data(), header_bytes) == 1;
    if (first > 0) ok = ok && EVP_DecryptUpdate(ctx_, out, &n, body, static_cast<int>(first)) == 1;
    if (sealed > first)
        ok = ok && EVP_DecryptUpdate(ctx_, body + first, &n, body + first, static_cast<int>(sealed - first)) == 1;
    // The tag is compared here, after the plaintext was written. When this fails, what lies in
    // `out` and the body is unverified and must be dropped.
    ok = ok && EVP_DecryptFinal_ex(ctx_, body + sealed, &n) == 1;
    if (!ok) throw RecordError(RecordError::bad_record_mac, "a TLS record that does not open");
    ++sequence_;
    // The content type is the last byte that is not padding.
    const auto at = [&](std::size_t i) { return i < first ? out[i] : body[i]; };
    // Content "hi", its type and three zeros make 6 bytes: end falls to 3, the type is at 2 and
    // the size is 2. Zeros within the content survive, because the scan stops at the type.
    std::size_t end = sealed;
    while (end > 0 && at(end - 1) == 0) --end;
    if (end == 0) throw RecordError(RecordError::unexpected_message, "a TLS record without a content type");
    if (end - 1 > max_plaintext) throw RecordError(RecordError::record_overflow, "a TLS record over the limit");
    return {at(end - 1), end - 1};
}

// Returns whether the peer wants our keys updated in return.
bool parse_key_update(std::span<const unsigned char> content) {
    // Nothing else may come after the handshake: no tickets (we are the server) and no
    // certificate requests (we make none). A key update ends its record.
    if (content.empty() || content[0] != key_update_message[0])
        throw RecordError(RecordError::unexpected_message, "a handshake message after the handshake");
    if (content.size() != key_update_message.size() || content[1] != 0 || content[2] != 0 || content[3] != 1)
        throw RecordError(RecordError::decode_error, "a malformed key update");
    if (content[4] > 1) throw RecordError(RecordError::illegal_parameter, "a key update asking for neither");
    return content[4] == 1;
}

// Returns at least max_record free bytes. Held bytes may move, so earlier pointers into the buffer
// go stale.
std::span<unsigned char> RecordReader::room(std::size_t bulk) {
    if (from_ == to_ && opened_from_ == opened_to_) from_ = to_ = 0;
    const std::size_t want = std::max(bulk, max_record);
    // Moving a begun record costs less than receiving in smaller pieces after it.
    const std::size_t enough = std::max(want / 2, max_record);
    if (held_ && capacity_ >= want && capacity_ - to_ >= enough) return {held_.get() + to_, capacity_ - to_};
    // Plaintext not yet read lies inside a record already passed by from_, so keeping starts there
    // if there is any.
    const std::size_t keep_from = opened_from_ < opened_to_ ? std::min(opened_from_, from_) : from_;
    const std::size_t kept = to_ - keep_from;
    const std::size_t size = std::max(want, kept + max_record);
    if (capacity_ < size) {
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(size);
        if (kept) std::memcpy(grown.get(), held_.get() + keep_from, kept);
        held_ = std::move(grown);
        capacity_ = size;
    } else if (keep_from > 0 && kept) {
        std::memmove(held_.get(), held_.get() + keep_from, kept);
    }
    from_ -= keep_from;
    to_ -= keep_from;
    // An empty stretch is left at 0 and 0; subtracting would wrap around.
    if (opened_from_ < opened_to_) opened_from_ -= keep_from, opened_to_ -= keep_from;
    return {held_.get() + to_, capacity_ - to_};
}

void RecordReader::release_if_empty() {
    if (from_ != to_ || opened_from_ != opened_to_) return;
    held_.reset();
    capacity_ = from_ = to_ = opened_from_ = opened_to_ = 0;
}

// A result below `size`, even 0, means no further record can be opened now: one is incomplete, or
// the peer closed or sent an alert. Control records add nothing to the count, and the loop goes
// on.
std::size_t RecordReader::read(unsigned char* out, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size) {
        if (const std::size_t n = std::min(size - taken, opened_to_ - opened_from_); n > 0) {
            std::memcpy(out + taken, held_.get() + opened_from_, n);
            taken += n;
            opened_from_ += n;
            if (opened_from_ == opened_to_) opened_from_ = opened_to_ = 0;
            continue;
        }
        if (!open_next(out + taken, size - taken, taken)) break;
    }
    return taken;
}

// Opens the next record if all of it is held: application data straight into `out` as far
// as it has room, the rest left in place. False when no whole record is held.
bool RecordReader::open_next(unsigned char* out, std::size_t room, std::size_t& taken) {
    if (closed_ || alert_ >= 0) return false;
    const std::span<unsigned char> held(held_.get() + from_, to_ - from_);
    const std::size_t whole = record_size(held);
    if (whole == 0 || whole > held.size()) return false;
    const auto record = held.first(whole);
    from_ += whole;
    // Too little room to be worth a second step: all of it in place.
    const std::size_t direct = room >= 64 ? room : 0;
    const Opened opened = keys_.open(record, out, direct);
    unsigned char* const in_place = record.data() + header_bytes;
    // Opening may also have put the type and padding into `out` past this count, so bytes beyond
    // what read() returns can be overwritten.
    const std::size_t here = std::min(opened.size, direct);
    if (opened.type == application_data) {
        taken += here;
        // A 300-byte record read with room for 100 leaves 200 bytes in place, which the next read
        // copies before opening anything else.
        if (opened.size > here) {
            opened_from_ = static_cast<std::size_t>(in_place - held_.get()) + here;
            opened_to_ = opened_from_ + (opened.size - here);
        }
        return true;
    }
    // Alerts and key updates are a few bytes: in one place, or not what they claim to be.
    if (here != 0 && here != opened.size) throw RecordError(RecordError::decode_error, "a TLS control record too long");
    on_control(opened.type, {here ? out : in_place, opened.size});
    return true;
}

void RecordReader::on_control(unsigned char type, std::span<const unsigned char> content) {
    if (type == handshake) {
        if (parse_key_update(content)) update_asked_ = true;
        // The peer seals its next record with the new key, so this must happen before another is
        // opened. A malformed message has thrown by then and leaves the keys unchanged.
        keys_.update();
    } else if (type == alert) {
        if (content.size() != 2) throw RecordError(RecordError::decode_error, "a malformed alert");
        constexpr unsigned char close_notify = 0, user_canceled = 90;
        // The level in content[0] is not looked at; the description alone decides. Either flag
        // stops open_next() for good, whereas user_canceled is passed over.
        if (content[1] == close_notify) closed_ = true;
        else if (content[1] != user_canceled) alert_ = content[1];
    } else {
        throw RecordError(RecordError::unexpected_message, "a TLS record of no known type");
    }
}

}  // namespace tovrel::tls_records
