/*
 * Agrees on session keys and seals bytes under them, with the base64 that carries public keys as
 * text. derive_key() decodes the peer's key, runs X25519 and passes the raw secret through hkdf().
 * encrypt() and seal_message() share seal_with_nonce(), whose layout decrypt() reads back. A
 * failing step throws SealError, mostly by way of check(), and owning pointers then free the
 * OpenSSL objects. No state is kept between calls: each blob carries its own nonce and opens on
 * its own.
 */
#include "core/crypto/seal.hpp"

#include "core/wire/file_chunk.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace tovrel {
namespace {

// Both ends must use the same salt and info, or they derive different keys from one secret and
// cannot open each other's blobs.
constexpr char hkdf_salt[] = "brisko-t4";
constexpr char hkdf_info[] = "session";

// OpenSSL has a separate free function for each type; the overloads let one deleter serve them
// all.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

void check(bool ok, const char* what) {
    if (!ok) throw SealError(what);
}

// EVP lengths are int, so a larger size would turn negative or be cut short in the cast.
int int_size(std::size_t n) {
    check(n <= static_cast<std::size_t>(INT32_MAX), "data too large to seal");
    return static_cast<int>(n);
}

SessionKey hkdf(std::span<const std::uint8_t> secret) {
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    check(kdf != nullptr, "HKDF unavailable");
    Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
    check(ctx != nullptr, "HKDF context failed");
    char digest[] = "SHA256";
    // sizeof counts the closing NUL, so the salt and info lengths take 1 off.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(hkdf_salt), sizeof hkdf_salt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(hkdf_info), sizeof hkdf_info - 1),
        OSSL_PARAM_construct_end(),
    };
    SessionKey out{};
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF failed");
    return out;
}

Bytes seal_with_nonce(const SessionKey& key, std::span<const std::uint8_t> pt, bool avoid_marker) {
    // The blob is sized once and filled in place. For 5 bytes of plaintext it is 33 long: nonce at
    // 0-11, ciphertext at 12-16, tag at 17-32.
    Bytes blob(seal_overhead + pt.size());
    std::uint8_t* nonce = blob.data();
    // The nonce leads the blob, so its first byte is the one a receiver tests. The whole nonce is
    // drawn again rather than that byte altered, which keeps the remaining nonces equally likely.
    do {
        check(RAND_bytes(nonce, static_cast<int>(seal_nonce_size)) == 1, "random source failed");
    } while (avoid_marker && nonce[0] == file_chunk::marker);

    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context failed");
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1, "cipher init failed");
    int len = 0;
    std::uint8_t* ct = blob.data() + seal_nonce_size;
    // An empty plaintext skips this step and seals to 28 bytes, nonce and tag alone.
    if (!pt.empty())
        check(EVP_EncryptUpdate(ctx.get(), ct, &len, pt.data(), int_size(pt.size())) == 1, "encrypt failed");
    int tail = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), ct + len, &tail) == 1, "encrypt failed");
    // The tag exists only after the final call. GCM adds no padding, so the tag belongs right
    // after pt.size() bytes of ciphertext.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(seal_tag_size),
                              blob.data() + seal_nonce_size + pt.size()) == 1,
          "encrypt failed");
    return blob;
}

// The character's 6-bit value, or -1 for anything outside the alphabet, '=' included;
// base64_decode() relies on that to refuse misplaced padding.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void PrivateKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PrivateKey PrivateKey::generate() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    check(k != nullptr, "X25519 key generation failed");
    return PrivateKey(k);
}

PrivateKey PrivateKey::from_raw(std::span<const std::uint8_t, 32> raw) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    check(k != nullptr, "not an X25519 private key");
    return PrivateKey(k);
}

std::array<std::uint8_t, 32> PrivateKey::public_raw() const {
    check(key_ != nullptr, "no private key");
    std::array<std::uint8_t, 32> out{};
    // Goes in as the buffer's size and comes back as the bytes written, hence the second test
    // below.
    std::size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) == 1 && len == out.size(),
          "public key unavailable");
    return out;
}

std::string PrivateKey::public_b64() const { return base64_encode(public_raw()); }

KeyPair make_keys() {
    PrivateKey priv = PrivateKey::generate();
    // The text must be made before priv is moved from, as public_raw() throws on an empty key.
    std::string pub = priv.public_b64();
    return {std::move(priv), std::move(pub)};
}

SessionKey derive_key(const PrivateKey& priv, std::string_view peer_pub_b64) {
    check(static_cast<bool>(priv), "no private key");
    const Bytes raw = base64_decode(peer_pub_b64);
    // base64_decode() accepts text of any decoded size, so the key length needs its own check.
    check(raw.size() == 32, "peer public key is not 32 bytes");
    Owned<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    check(peer != nullptr, "peer public key rejected");

    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    check(ctx != nullptr, "key agreement failed");
    check(EVP_PKEY_derive_init(ctx.get()) == 1, "key agreement failed");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "key agreement failed");
    std::array<std::uint8_t, 32> secret{};
    std::size_t len = secret.size();
    // OpenSSL refuses an all-zero secret (a low-order peer point): that raises here too.
    check(EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size(), "key agreement failed");
    // The raw X25519 output is not uniformly random, so HKDF turns it into the AES key, and the
    // raw copy is wiped.
    SessionKey key = hkdf(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return key;
}

Bytes encrypt(const SessionKey& key, std::span<const std::uint8_t> plaintext) {
    return seal_with_nonce(key, plaintext, false);
}

Bytes seal_message(const SessionKey& key, std::span<const std::uint8_t> plaintext) {
    return seal_with_nonce(key, plaintext, true);
}

Bytes decrypt(const SessionKey& key, std::span<const std::uint8_t> blob) {
    // Must come first: n is unsigned, and a 20-byte blob would make 20 - 28 wrap to a huge size.
    check(blob.size() >= seal_overhead, "sealed blob too short");
    const std::size_t n = blob.size() - seal_overhead;
    const std::uint8_t* nonce = blob.data();
    const std::uint8_t* ct = blob.data() + seal_nonce_size;
    const std::uint8_t* tag = ct + n;

    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context failed");
    check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1, "cipher init failed");
    Bytes pt(n);
    int len = 0;
    if (n > 0) check(EVP_DecryptUpdate(ctx.get(), pt.data(), &len, ct, int_size(n)) == 1, "decrypt failed");
    // The expected tag must be set before the final call, which compares it.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(seal_tag_size),
                              const_cast<std::uint8_t*>(tag)) == 1,
          "decrypt failed");
    int tail = 0;
    // GCM decrypts before it verifies, so until this call succeeds pt is unauthenticated; on a
    // mismatch it is wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), pt.data() + len, &tail) != 1) {
        OPENSSL_cleanse(pt.data(), pt.size());
        throw SealError("sealed blob does not open (wrong key or altered)");
    }
    return pt;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    // Three bytes make four characters and a started group counts whole: 32 bytes give 4 * (34 /
    // 3) = 44. The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (data.empty()) return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int_size(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes base64_decode(std::string_view text) {
    check(text.size() % 4 == 0, "base64 text has a wrong length");
    std::size_t pad = 0;
    // The length is a multiple of 4 by now, so non-empty text has a character at size - 2.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    // Only the last pad characters may be '='. In "A===" pad is 2, so the '=' at index 1 is
    // refused.
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        check(b64_value(text[i]) >= 0, "base64 text has an invalid character");

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Four characters fill 24 bits. "QQ==" gives 0x410000 and one byte, 0x41; "QR==" gives
        // 0x411000, which has a bit set under the padding and is refused.
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            v = (v << 6) | static_cast<std::uint32_t>(last && c == '=' ? 0 : b64_value(c));
        }
        // Bits under the padding must be zero, or several texts would mean the same bytes.
        if (last) check((v & (pad == 2 ? 0xFFFFu : pad == 1 ? 0xFFu : 0u)) == 0, "base64 text is not canonical");
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace tovrel
