// The JSON reader and the wire-style writer: whatever the reader accepts, the writer can
// write; what it writes reads back as the same value and writes again byte for byte.
// A page-script literal of any UTF-8 text reads back as that text and holds no "<".
#include <cstdint>
#include <stdexcept>

#include "core/base/json.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Json first;
    try {
        first = read_json(text);
    } catch (const std::invalid_argument&) {
        first = Json(Json::value_t::discarded);
    }
    if (!first.is_discarded()) {
        const std::string written = write_json(first);
        FUZZ_CHECK(written.find('\n') == std::string::npos);
        for (const unsigned char c : written) FUZZ_CHECK(c < 0x80);
        const Json second = read_json(written);
        FUZZ_CHECK(second == first);
        FUZZ_CHECK(write_json(second) == written);
    }

    std::string literal;
    try {
        literal = js_string(text);
    } catch (const std::invalid_argument&) {
        return 0;  // not UTF-8: the writer refuses it
    }
    FUZZ_CHECK(literal.find('<') == std::string::npos);
    FUZZ_CHECK(read_json(literal) == Json(std::string(text)));
    return 0;
}
