/*
 * Draws random identifiers and numbers from OpenSSL's generator and wraps its SHA-256 and
 * comparison calls. The random functions all go through fill_random(), which throws when the
 * generator fails, so no caller gets a partly random value.
 */
#include "server/base/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace tovrel {
namespace {

void fill_random(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the secure random source failed");
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    fill_random(raw.data(), raw.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::uint64_t random_below(std::uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("random_below(0)");
    // Reject the top partial range so every value is equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        std::uint64_t v;
        fill_random(reinterpret_cast<unsigned char*>(&v), sizeof v);
        // limit is a multiple of bound. With a top value of 255 and a bound of 100 it would be
        // 200: draws from 200 to 255 are repeated, and each remainder comes from exactly two
        // draws.
        if (v < limit) return v % bound;
    }
}

// The range is 100000000 to 999999999; whether an ID is already taken is not checked here.
std::string random_device_id() { return std::to_string(100000000 + random_below(900000000)); }

Sha256 sha256(std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

bool constant_time_equal(const Sha256& a, const Sha256& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace tovrel
