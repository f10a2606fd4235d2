#include "desktop/page_script.hpp"

#include <optional>

namespace tovrel {

namespace {

// Length of the valid UTF-8 sequence at text[i] (shortest form, no surrogates), or 0.
std::size_t valid_sequence(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = valid_sequence(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Where the string literal that begins at js[at] ends (one past its closing quote).
std::optional<std::size_t> end_of_literal(std::string_view js, std::size_t at) {
    if (at >= js.size() || js[at] != '"') return std::nullopt;
    for (std::size_t i = at + 1; i < js.size(); ++i) {
        if (js[i] == '\\') {
            ++i;
        } else if (js[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

// js[at...] as `before <literal> between <literal> after` and nothing more: the first literal.
std::optional<std::string_view> two_literals(std::string_view js, std::string_view before, std::string_view between,
                                             std::string_view after) {
    if (!js.starts_with(before)) return std::nullopt;
    const auto first_end = end_of_literal(js, before.size());
    if (!first_end || js.substr(*first_end, between.size()) != between) return std::nullopt;
    const auto second_end = end_of_literal(js, *first_end + between.size());
    if (!second_end || js.substr(*second_end) != after) return std::nullopt;
    return js.substr(before.size(), *first_end - before.size());
}

}  // namespace

std::string value_key(std::string_view js) {
    if (const auto id = two_literals(js, "document.getElementById(", ").textContent = ", ";"))
        return "text:" + std::string(*id);
    if (two_literals(js, "setStatus(", ", ", ");")) return "status";
    return {};
}

std::string page_literal(std::string_view text) { return js_string(valid_utf8(text)); }

std::string set_text_js(std::string_view id, std::string_view text) {
    return "document.getElementById(" + page_literal(id) + ").textContent = " + page_literal(text) + ";";
}

std::string show_js(std::string_view view) { return "show(" + page_literal(view) + ");"; }

std::string set_status_js(std::string_view kind, std::string_view text) {
    return "setStatus(" + page_literal(kind) + ", " + page_literal(text) + ");";
}

std::string without_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\'') out += c;
    return out;
}

std::uint64_t percent(std::uint64_t got, std::uint64_t size) {
    __extension__ typedef unsigned __int128 wide;  // got × 100 must not overflow
    const wide num = static_cast<wide>(got) * 100;
    const wide den = size == 0 ? 1 : size;
    wide q = num / den;
    const wide twice_rest = (num % den) * 2;
    if (twice_rest > den || (twice_rest == den && (q & 1) != 0)) ++q;
    return static_cast<std::uint64_t>(q);
}

std::string format_text(std::string_view pattern, std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') {
                out.append(value);
                ++i;
                continue;
            }
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

std::string code_text(std::string_view code) {
    if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string_view::npos) return "";
    return "รหัสยืนยัน " + std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

}  // namespace tovrel
