// Sealed blobs and peer keys as they arrive from the relay. A blob opens only when it was
// sealed with the key, and then to exactly its plaintext; any sealed copy opens back to
// the same bytes, and with one byte changed it never opens; a peer key is used only when
// it is base64 of 32 bytes.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/crypto/seal.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

namespace {

// Fixed, so that the corpus can hold blobs that open.
SessionKey fuzz_key() {
    SessionKey k{};
    std::iota(k.begin(), k.end(), std::uint8_t{1});
    return k;
}

const PrivateKey& own_key() {
    static const PrivateKey key = [] {
        std::array<std::uint8_t, 32> raw{};
        std::iota(raw.begin(), raw.end(), std::uint8_t{0x40});
        return PrivateKey::from_raw(raw);
    }();
    return key;
}

bool opens(const SessionKey& key, std::span<const std::uint8_t> blob, Bytes* out = nullptr) {
    try {
        Bytes pt = decrypt(key, blob);
        if (out) *out = std::move(pt);
        return true;
    } catch (const SealError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SessionKey key = fuzz_key();
    const std::span<const std::uint8_t> input(data, size);

    // As a received blob.
    Bytes plain;
    if (opens(key, input, &plain))
        FUZZ_CHECK(plain.size() + seal_overhead == size);
    else if (size < seal_overhead)
        FUZZ_CHECK(!opens(key, input));

    // As a plaintext: sealed both ways, it opens back unchanged.
    for (const Bytes& blob : {encrypt(key, input), seal_message(key, input)}) {
        FUZZ_CHECK(blob.size() == size + seal_overhead);
        Bytes back;
        FUZZ_CHECK(opens(key, blob, &back));
        FUZZ_CHECK(std::equal(back.begin(), back.end(), input.begin(), input.end()));
        Bytes altered = blob;
        const std::size_t at = size ? data[0] * 131u % altered.size() : 0;
        altered[at] ^= static_cast<std::uint8_t>(size ? (data[size - 1] | 1) : 1);
        FUZZ_CHECK(!opens(key, altered));
    }
    FUZZ_CHECK(seal_message(key, input).front() != 0x46);

    // As a peer's public key.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const SessionKey derived = derive_key(own_key(), text);
        FUZZ_CHECK(base64_decode(text).size() == 32);
        FUZZ_CHECK(derived != SessionKey{});
    } catch (const SealError&) {
    }
    return 0;
}
