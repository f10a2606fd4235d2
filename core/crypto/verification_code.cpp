/*
 * Turns two public keys into a six-digit code that is the same at both ends, because the texts are
 * sorted before they are hashed.
 */
#include "core/crypto/verification_code.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>

namespace tovrel {

std::string verification_code(std::string_view pub_a, std::string_view pub_b) {
    const auto [lo, hi] = pub_a < pub_b ? std::pair(pub_a, pub_b) : std::pair(pub_b, pub_a);
    // Lengths go in too, so no split of one text into two keys gives the same input.
    const std::string input = "tovrel verification code\n" + std::to_string(lo.size()) + ":" + std::string(lo) +
                              std::to_string(hi.size()) + ":" + std::string(hi);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len < 8)
        throw std::runtime_error("SHA-256 failed");
    std::uint64_t n = 0;
    // Reads the first 8 digest bytes as a big-endian number. Its last six decimal digits become
    // the code, with leading zeros kept: a remainder of 42 shows as 000042.
    for (int i = 0; i < 8; ++i) n = (n << 8) | digest[i];
    char out[8];
    std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(n % 1000000));
    return out;
}

}  // namespace tovrel
