#pragma once
// Random identifiers and secrets from the system's secure source, and the
// hashing and comparison used to check them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel {

using Sha256 = std::array<unsigned char, 32>;

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

// A uniformly drawn number in [0, bound).
std::uint64_t random_below(std::uint64_t bound);

// Nine decimal digits, never starting with 0.
std::string random_device_id();

Sha256 sha256(std::string_view data);

// Compares without an early exit, so the time taken says nothing about where they differ.
bool constant_time_equal(const Sha256& a, const Sha256& b);

}  // namespace tovrel
