/*
 * Does the group and hash steps of a CPace run as free functions that keep no state between calls.
 * An end hashes PIN, channel and session id to a generator with calculate_generator(), multiplies
 * it by a scalar from sample_scalar() to get its share, then multiplies the other end's share by
 * the same scalar and hashes the result with intermediate_key(). Both ends must pass identical
 * fields in the same order, since these are hashed.
 */
#include "core/crypto/cpace.hpp"

#include <algorithm>
#include <string_view>

#include <sodium.h>

namespace tovrel::cpace {
namespace {

constexpr std::string_view dsi = "CPaceRistretto255";
constexpr std::string_view dsi_isk = "CPaceRistretto255_ISK";

View view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void start_sodium() {
    if (sodium_init() < 0) throw CpaceError("libsodium failed to start");
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 gives AC 02. The do
// loop makes 0 one zero byte rather than none.
void leb128(Bytes& out, std::size_t n) {
    do {
        std::uint8_t b = n & 0x7f;
        n >>= 7;
        if (n) b |= 0x80;
        out.push_back(b);
    } while (n);
}

}  // namespace

Bytes prepend_len(View data) {
    Bytes out;
    out.reserve(data.size() + 2);
    leb128(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes lv_cat(std::initializer_list<View> fields) {
    Bytes out;
    for (View f : fields) {
        leb128(out, f.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes generator_string(View prs, View ci, View sid) {
    // The 1 is the padding's own length byte, which is enough because the padding is at most 108
    // bytes. A 6-byte PIN uses 1 + 7 + 18 = 26, so 102 zeros follow and the CI field starts at
    // byte 128.
    const std::size_t used = 1 + prepend_len(prs).size() + prepend_len(view_of(dsi)).size();
    const Bytes zpad(hash_block_size > used ? hash_block_size - used : 0, 0);
    return lv_cat({view_of(dsi), prs, zpad, ci, sid});
}

Point calculate_generator(View prs, View ci, View sid) {
    start_sodium();
    const Bytes gen = generator_string(prs, ci, sid);
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash{};
    crypto_hash_sha512(hash.data(), gen.data(), gen.size());
    static_assert(crypto_core_ristretto255_HASHBYTES == crypto_hash_sha512_BYTES);
    Point g{};
    crypto_core_ristretto255_from_hash(g.data(), hash.data());
    sodium_memzero(hash.data(), hash.size());
    return g;
}

Scalar sample_scalar() {
    start_sodium();
    static_assert(crypto_core_ristretto255_SCALARBYTES == scalar_size);
    Scalar y{};
    const Scalar zero{};
    do {
        crypto_core_ristretto255_scalar_random(y.data());
    } while (sodium_memcmp(y.data(), zero.data(), y.size()) == 0);
    return y;
}

Point scalar_mult(const Scalar& y, View g) {
    start_sodium();
    // libsodium takes a bare pointer and reads 32 bytes, so a shorter view must stop here.
    if (g.size() != point_size) throw CpaceError("a group element is 32 bytes");
    Point out{};
    // libsodium refuses a non-canonical encoding and an identity result alike.
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0)
        throw CpaceError("not a usable group element");
    return out;
}

Isk intermediate_key(View sid, const Point& k, View ya, View ada, View yb, View adb) {
    start_sodium();
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // The prefix holds a copy of K, from which the ISK follows, so it is wiped once hashed.
    Bytes prefix = lv_cat({view_of(dsi_isk), sid, k});
    crypto_hash_sha512_update(&st, prefix.data(), prefix.size());
    sodium_memzero(prefix.data(), prefix.size());
    for (const Bytes& msg : {lv_cat({ya, ada}), lv_cat({yb, adb})})
        crypto_hash_sha512_update(&st, msg.data(), msg.size());
    Isk isk{};
    crypto_hash_sha512_final(&st, isk.data());
    return isk;
}

}  // namespace tovrel::cpace
