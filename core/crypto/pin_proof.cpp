/*
 * Runs both ends of the PIN proof and derives the session key they share. The requester's
 * constructor makes its share, opening() packs it with the session id, and the target's
 * constructor unpacks that, makes its own share and works out the key and both tags at once.
 * reply() then does the same for the requester, and each confirm() compares the other end's tag
 * with the expected one. Both sides call prove() with the requester's fields first, so equal
 * inputs give equal keys. A key is set before confirm() has run, so having one proves nothing
 * about the other end.
 */
#include "core/crypto/pin_proof.hpp"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace tovrel {
namespace {

using cpace::View;

constexpr char keys_salt[] = "tovrel pin proof";
constexpr char keys_info[] = "session key, requester tag key, target tag key";

View view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// One deleter serves both OpenSSL types, by overload.
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF-SHA256 (OpenSSL) over the CPace key and the X25519 key: the session key and the
// keys of the two tags.
struct ProvenKeys {
    SessionKey session{};
    ProofTag requester_tag{};
    ProofTag target_tag{};
};

void hkdf(View ikm, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) throw cpace::CpaceError("HKDF unavailable");
    // The OSSL_PARAM constructors take non-const pointers, hence this array and the casts; length
    // 0 has OpenSSL measure the string. The salt and info sizes leave out the closing NUL.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(keys_salt), sizeof keys_salt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(keys_info), sizeof keys_info - 1),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw cpace::CpaceError("HKDF failed");
}

ProofTag hmac(View key, View msg) {
    static_assert(crypto_auth_hmacsha256_BYTES == pin_proof_tag_size);
    ProofTag tag{};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
    crypto_auth_hmacsha256_final(&st, tag.data());
    sodium_memzero(&st, sizeof st);
    return tag;
}

// Both ends run this on the same transcript. The tags cover the other end's message, as
// the draft's key confirmation does.
ProvenKeys prove(View sid, const cpace::Point& k, View ya, View ada, View yb, View adb, const SessionKey& dh) {
    cpace::Isk isk = cpace::intermediate_key(sid, k, ya, ada, yb, adb);
    // 64 bytes of ISK, then 32 of X25519 key: a difference in either changes the keys below.
    std::array<std::uint8_t, cpace::isk_size + 32> ikm{};
    std::copy(isk.begin(), isk.end(), ikm.begin());
    std::copy(dh.begin(), dh.end(), ikm.begin() + cpace::isk_size);
    // The 96 bytes hold three keys: 0-31 the session key, 32-63 the requester's tag key, 64-95 the
    // target's. Separate keys keep one end's tag from serving as the other's.
    std::array<std::uint8_t, 96> okm{};
    hkdf(ikm, okm);
    ProvenKeys out;
    std::copy_n(okm.begin(), 32, out.session.begin());
    out.requester_tag = hmac(View(okm).subspan(32, 32), cpace::lv_cat({yb, adb}));
    out.target_tag = hmac(View(okm).subspan(64, 32), cpace::lv_cat({ya, ada}));
    sodium_memzero(isk.data(), isk.size());
    sodium_memzero(ikm.data(), ikm.size());
    sodium_memzero(okm.data(), okm.size());
    return out;
}

// Both ends put the requester first. The length prefixes keep pairs apart: "ab" and "c" give 02 61
// 62 01 63, while "a" and "bc" give 01 61 02 62 63.
std::string channel_id(std::string_view requester_id, std::string_view target_id) {
    const Bytes ci = cpace::lv_cat({view_of(requester_id), view_of(target_id)});
    return std::string(ci.begin(), ci.end());
}

// sodium_memcmp takes one length for both, so a tag of another size is refused before it.
bool same_tag(const ProofTag& expected, View given) {
    return given.size() == expected.size() && sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace

bool is_pin_proof_opening(std::string_view pin) { return pin.starts_with(pin_proof_prefix); }

PinProofRequester::PinProofRequester(std::string_view pin, std::string_view my_id, std::string_view target_id,
                                     std::string_view my_pub)
    : pin_(pin), ci_(channel_id(my_id, target_id)), my_pub_(my_pub) {
    // The scalar and session id must be drawn first: the id goes into the generator, and the
    // scalar turns that into Ya.
    y_ = cpace::sample_scalar();
    randombytes_buf(sid_.data(), sid_.size());
    const cpace::Point g = cpace::calculate_generator(view_of(pin_), view_of(ci_), sid_);
    ya_ = cpace::scalar_mult(y_, g);
}

PinProofRequester::~PinProofRequester() {
    sodium_memzero(y_.data(), y_.size());
    sodium_memzero(pin_.data(), pin_.size());
    if (key_) sodium_memzero(key_->data(), key_->size());
}

// 16 + 32 bytes make 64 base64 characters, so with the prefix an opening is 70 long.
std::string PinProofRequester::opening() const {
    Bytes raw(sid_.begin(), sid_.end());
    raw.insert(raw.end(), ya_.begin(), ya_.end());
    return std::string(pin_proof_prefix) + base64_encode(raw);
}

ProofTag PinProofRequester::reply(View yb, std::string_view target_pub, const SessionKey& dh) {
    // An unusable Yb throws here, before key_ and expected_ are touched, so after a failed first
    // reply key() is still empty and confirm() false.
    const cpace::Point k = cpace::scalar_mult(y_, yb);
    const ProvenKeys keys = prove(sid_, k, ya_, view_of(my_pub_), yb, view_of(target_pub), dh);
    key_ = keys.session;
    expected_ = keys.target_tag;
    return keys.requester_tag;
}

// Without the key_ test, a tag equal to the initial value of expected_ would pass before reply().
bool PinProofRequester::confirm(View tb) const { return key_ && same_tag(expected_, tb); }

PinProofTarget::PinProofTarget(std::string_view opening, std::string_view pin, std::string_view requester_id,
                               std::string_view my_id, std::string_view requester_pub, std::string_view my_pub,
                               const SessionKey& dh) {
    if (!is_pin_proof_opening(opening)) throw cpace::CpaceError("not a PIN proof opening");
    Bytes raw;
    try {
        raw = base64_decode(opening.substr(pin_proof_prefix.size()));
    } catch (const SealError&) {
        // Turned into CpaceError so that a bad opening gives one error type, whether its text,
        // length or point is at fault.
        throw cpace::CpaceError("the PIN proof opening is not base64");
    }
    if (raw.size() != pin_proof_sid_size + cpace::point_size)
        throw cpace::CpaceError("the PIN proof opening has a wrong length");
    // Both are views into raw, which must stay alive and unchanged until prove() is done.
    const View sid = View(raw).first(pin_proof_sid_size);
    const View ya = View(raw).subspan(pin_proof_sid_size);

    const std::string ci = channel_id(requester_id, my_id);
    const cpace::Point g = cpace::calculate_generator(view_of(pin), view_of(ci), sid);
    cpace::Scalar y = cpace::sample_scalar();
    yb_ = cpace::scalar_mult(y, g);
    try {
        const cpace::Point k = cpace::scalar_mult(y, ya);
        const ProvenKeys keys = prove(sid, k, ya, view_of(requester_pub), yb_, view_of(my_pub), dh);
        key_ = keys.session;
        expected_ = keys.requester_tag;
        tag_ = keys.target_tag;
    } catch (...) {
        // y is a local that no destructor wipes, so leaving through an unusable Ya or a failing
        // prove() needs its own wipe.
        sodium_memzero(y.data(), y.size());
        throw;
    }
    sodium_memzero(y.data(), y.size());
}

PinProofTarget::~PinProofTarget() { sodium_memzero(key_.data(), key_.size()); }

bool PinProofTarget::confirm(View ta) const { return same_tag(expected_, ta); }

}  // namespace tovrel
