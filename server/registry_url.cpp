#include "registry_url.hpp"

#include <cctype>
#include <vector>

namespace tovrel {
namespace {

// A URL parameter's key as libpq reads it: percent-decoded; lower-cased to match loosely.
std::string parameter_name(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        }
    }
    return out;
}

// The user:password part of a URL, or its password= parameter's value.
std::vector<std::string> passwords_in(std::string_view url) {
    std::vector<std::string> found;
    const auto scheme_end = url.find("://");
    if (scheme_end == url.npos) return found;
    const std::string_view rest = url.substr(scheme_end + 3);
    if (const auto at = rest.rfind('@'); at != rest.npos) {
        const std::string_view user_part = rest.substr(0, at);
        if (const auto colon = user_part.find(':'); colon != user_part.npos)
            found.emplace_back(user_part.substr(colon + 1));
    }
    for (auto q = rest.find('?'); q != rest.npos;) {
        const auto end = rest.find('&', q + 1);
        const std::string_view item = rest.substr(q + 1, end == rest.npos ? rest.npos : end - q - 1);
        if (const auto eq = item.find('='); eq != item.npos && parameter_name(item.substr(0, eq)) == "password")
            found.emplace_back(item.substr(eq + 1));
        q = end;
    }
    return found;
}

// "a=1&password=x&b=2" without the password parameter.
std::string without_password_parameter(std::string_view query) {
    std::string out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
        if (parameter_name(item.substr(0, item.find('='))) == "password") continue;
        if (!out.empty()) out += '&';
        out += item;
    }
    return out;
}

}  // namespace

std::string hide_passwords(std::string text, std::string_view url) {
    for (const std::string& password : passwords_in(url)) {
        if (password.empty()) continue;
        for (auto at = text.find(password); at != text.npos; at = text.find(password, at + 3))
            text.replace(at, password.size(), "***");
    }
    return text;
}

bool is_postgres_url(std::string_view url) {
    return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

std::string url_without_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == url.npos) return "(a connection string)";
    const auto start = scheme_end + 3;
    std::string out(url.substr(0, start));
    // The last '@' ends the user part even when a password holds a raw '@', '/' or '?';
    // an '@' further on (in a parameter) only hides more than needed.
    std::string_view rest = url.substr(start);
    if (const auto at = rest.rfind('@'); at != rest.npos) {
        const std::string_view user_part = rest.substr(0, at);
        out += user_part.substr(0, user_part.find(':'));
        rest = rest.substr(at);
    }
    const auto query_start = rest.find('?');
    out += rest.substr(0, query_start);
    if (query_start != rest.npos) {
        const std::string query = without_password_parameter(rest.substr(query_start + 1));
        if (!query.empty()) out += '?' + query;
    }
    return out;
}

}  // namespace tovrel
