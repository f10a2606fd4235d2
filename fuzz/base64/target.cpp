// Base64 as it comes in public keys and the engine's frames: decoding accepts exactly the
// texts that encoding makes, so each byte string has one text and each text one meaning.
#include <cstdint>

#include "core/crypto/seal.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Bytes decoded = base64_decode(text);
        FUZZ_CHECK(base64_encode(decoded) == text);
    } catch (const SealError&) {
    }

    const std::span<const std::uint8_t> raw(data, size);
    const std::string encoded = base64_encode(raw);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    const Bytes back = base64_decode(encoded);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), raw.begin(), raw.end()));
    return 0;
}
