#pragma once
// CPace (draft-irtf-cfrg-cpace) on ristretto255 with SHA-512, initiator-responder mode:
// a balanced PAKE in which both ends turn the PIN into a group generator, exchange one
// point each and get the same intermediate session key (ISK) only when they used the same
// PIN. One guess per run: a peer or relay without the PIN learns nothing it could test
// offline. All group arithmetic is libsodium's.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/wire/bytes.hpp"

namespace tovrel::cpace {

inline constexpr std::size_t point_size = 32;   // an encoded ristretto255 element
inline constexpr std::size_t scalar_size = 32;  // a scalar modulo the group order
inline constexpr std::size_t isk_size = 64;     // SHA-512
// SHA-512's input block: the generator string pads the PIN out to it.
inline constexpr std::size_t hash_block_size = 128;

using Point = std::array<std::uint8_t, point_size>;
using Scalar = std::array<std::uint8_t, scalar_size>;
using Isk = std::array<std::uint8_t, isk_size>;
using View = std::span<const std::uint8_t>;

// An encoding that is not a group element, the identity, or libsodium not starting.
class CpaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The draft's encodings: the length in LEB128, then the bytes; lv_cat joins such fields.
Bytes prepend_len(View data);
Bytes lv_cat(std::initializer_list<View> fields);

// "CPaceRistretto255" | PRS | zero padding | CI | sid, each length-prefixed; the padding
// fills SHA-512's first block so the PIN's part of the hash can't be precomputed apart.
Bytes generator_string(View prs, View ci, View sid);
// The generator from the PIN (PRS), channel identifier and session id.
Point calculate_generator(View prs, View ci, View sid);

// A fresh secret scalar from libsodium's random source (never zero).
Scalar sample_scalar();
// y * g; throws CpaceError when `g` is not a valid element or the result is the identity.
Point scalar_mult(const Scalar& y, View g);

// H(lv_cat("CPaceRistretto255_ISK", sid, K) | lv_cat(Ya, ADa) | lv_cat(Yb, ADb)).
Isk intermediate_key(View sid, const Point& k, View ya, View ada, View yb, View adb);

}  // namespace tovrel::cpace
