#pragma once
// End-to-end session keys (X25519 + HKDF-SHA256) and sealed blobs (AES-256-GCM).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovrel {

using SessionKey = std::array<std::uint8_t, 32>;

// Bytes before the ciphertext (nonce) and after it (tag).
inline constexpr std::size_t seal_nonce_size = 12;
inline constexpr std::size_t seal_tag_size = 16;
inline constexpr std::size_t seal_overhead = seal_nonce_size + seal_tag_size;

// A blob that does not open, a peer key that is unusable, or a failing crypto call.
class SealError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An X25519 private key; move-only, freed with its owner.
class PrivateKey {
public:
    PrivateKey() = default;
    static PrivateKey generate();
    static PrivateKey from_raw(std::span<const std::uint8_t, 32> raw);

    std::array<std::uint8_t, 32> public_raw() const;
    std::string public_b64() const;
    EVP_PKEY* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const;
    };
    explicit PrivateKey(EVP_PKEY* k) : key_(k) {}
    std::unique_ptr<EVP_PKEY, Free> key_;
};

struct KeyPair {
    PrivateKey priv;
    std::string pub_b64;  // 44 characters: base64 of the 32 raw bytes
};

KeyPair make_keys();

// Both ends get the same key from (own private key, other's public key). Throws SealError
// when the peer key is not base64 of 32 bytes or the agreement fails.
SessionKey derive_key(const PrivateKey& priv, std::string_view peer_pub_b64);

// nonce (12 random bytes) | ciphertext | tag (16 bytes); no associated data.
Bytes encrypt(const SessionKey& key, std::span<const std::uint8_t> plaintext);

// Same format as encrypt, but the blob never starts with the file chunk marker
// (core/wire/file_chunk.hpp): receivers take any binary message starting with it for a
// chunk frame, so a sealed message must not.
Bytes seal_message(const SessionKey& key, std::span<const std::uint8_t> plaintext);

// Throws SealError on a blob shorter than 28 bytes, sealed under another key, or altered.
Bytes decrypt(const SessionKey& key, std::span<const std::uint8_t> blob);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: throws SealError on anything but canonical length, alphabet and padding.
Bytes base64_decode(std::string_view text);

}  // namespace tovrel
