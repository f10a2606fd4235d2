#include "core/base/text_cut.hpp"

namespace tovrel {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 1 for a stray byte.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (len == 1 || i + len > text.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

}  // namespace

std::string first_code_points(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) i += sequence_length(text, i);
    return std::string(text.substr(0, i));
}

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return write_json(value);
}

}  // namespace tovrel
