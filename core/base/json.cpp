#include "core/base/json.hpp"
#include "core/base/json_depth.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tovrel {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void put_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Rejects overlong forms,
// surrogates, values past U+10FFFF and truncated sequences.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        throw std::invalid_argument("string is not valid UTF-8");
    }
    if (i + len > s.size()) throw std::invalid_argument("string is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) throw std::invalid_argument("string is not valid UTF-8");
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw std::invalid_argument("string is not valid UTF-8");
    i += len;
    return cp;
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp >= 0x20 && cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {  // control characters and all past ASCII
                    put_u_escape(out, cp);
                } else {
                    const std::uint32_t v = cp - 0x10000;
                    put_u_escape(out, 0xD800 + (v >> 10));
                    put_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

// Shortest text that reads back as the same double, always marked as a fraction:
// fixed notation for exponents -4..15 ("0.5", "100.0"), else "1e-07" / "1.5e+16".
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) throw std::invalid_argument("JSON has no form for NaN or infinity");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc{}) throw std::invalid_argument("number cannot be written");
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    out += sign;
    if (exp >= -4 && exp < 16) {
        const int n = static_cast<int>(digits.size());
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            const std::size_t whole = static_cast<std::size_t>(exp) + 1;
            out += digits.substr(0, whole);
            out += '.';
            out += digits.substr(whole);
        }
    } else {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exp < 0 ? "e-" : "e+";
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    }
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: write_double(out, v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write_value(out, item);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: throw std::invalid_argument("value has no JSON text");
    }
}

}  // namespace

bool nests_too_deep(std::string_view text) { return json_nesting_depth(text, max_json_depth) > max_json_depth; }

Json read_json(std::string_view text) {
    if (nests_too_deep(text))
        throw std::invalid_argument("JSON nests deeper than " + std::to_string(max_json_depth) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

std::string write_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

bool truthy(const Json* value) {
    if (value == nullptr) return false;
    switch (value->type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value->get<bool>();
        case Json::value_t::number_integer: return value->get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value->get<double>() != 0.0;
        // nlohmann's empty() is about containers only: it calls every string non-empty.
        case Json::value_t::string: return !value->get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !value->get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value->empty();
        case Json::value_t::discarded: return false;
    }
    return false;
}

std::string js_string(std::string_view utf8) {
    const std::string literal = write_json(Json(std::string(utf8)));
    std::string out;
    out.reserve(literal.size());
    for (char c : literal) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

}  // namespace tovrel
