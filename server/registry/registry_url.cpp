#include "server/registry/registry_url.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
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

// The items of `text`, separated by '&' or '?'.
template <class F>
void for_each_item(std::string_view text, F f) {
    for (std::size_t pos = 0;;) {
        const auto end = text.find_first_of("&?", pos);
        f(text.substr(pos, end == text.npos ? text.npos : end - pos));
        if (end == text.npos) return;
        pos = end + 1;
    }
}

// The parameters of a URL: the items after its first '?'.
template <class F>
void for_each_parameter(std::string_view rest, F f) {
    if (const auto q = rest.find('?'); q != rest.npos) for_each_item(rest.substr(q + 1), f);
}

bool is_password_parameter(std::string_view item) {
    return parameter_name(item.substr(0, item.find('='))) == "password";
}

// The user:password part of a URL, and every password= parameter's value.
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
    for_each_parameter(rest, [&](std::string_view item) {
        if (const auto eq = item.find('='); eq != item.npos && is_password_parameter(item))
            found.emplace_back(item.substr(eq + 1));
    });
    return found;
}

// `rest` up to its first '?', then its parameters without any password.
std::string without_password_parameters(std::string_view rest) {
    const auto q = rest.find('?');
    std::string out(rest.substr(0, q));
    std::string kept;
    for_each_parameter(rest, [&](std::string_view item) {
        if (is_password_parameter(item)) return;
        if (!kept.empty()) kept += '&';
        kept += item;
    });
    if (!kept.empty()) out += '?' + kept;
    return out;
}

}  // namespace

std::string hide_passwords(const std::string& text, std::string_view url) {
    // Every place of every password first, then each run of overlapping places masked as
    // one: masking one password at a time could leave a part of another that overlaps it.
    std::vector<std::pair<std::size_t, std::size_t>> places;  // begin, end
    for (const std::string& password : passwords_in(url)) {
        if (password.empty()) continue;
        for (auto at = text.find(password); at != text.npos; at = text.find(password, at + 1))
            places.emplace_back(at, at + password.size());
    }
    std::sort(places.begin(), places.end());
    std::string out;
    std::size_t shown_to = 0;
    for (std::size_t i = 0; i < places.size();) {
        auto [begin, end] = places[i];
        while (++i < places.size() && places[i].first <= end) end = std::max(end, places[i].second);
        out.append(text, shown_to, begin - shown_to);
        out += "***";
        shown_to = end;
    }
    out.append(text, shown_to);
    return out;
}

bool is_postgres_url(std::string_view url) {
    return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

std::string url_without_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == url.npos) return "(a connection string)";
    const auto start = scheme_end + 3;
    std::string out(url.substr(0, start));
    // The last '@' ends the user part even when a password holds a raw '@', '/' or '?'. An
    // '@' in a password parameter looks the same: then no part before it is shown.
    std::string_view rest = url.substr(start);
    if (const auto at = rest.rfind('@'); at != rest.npos) {
        const std::string_view user_part = rest.substr(0, at);
        bool holds_password = false;
        for_each_parameter(user_part, [&](std::string_view item) { holds_password |= is_password_parameter(item); });
        if (holds_password) return out + "(hidden: a password parameter holds an '@')";
        if (user_part.find('?') != user_part.npos) {
            // A password with a '?', or an '@' in a parameter: what follows may be parameters.
            out += user_part.substr(0, user_part.find_first_of(":/?"));
            out += '@';
            bool first = true;
            for_each_item(rest.substr(at + 1), [&](std::string_view item) {
                if (is_password_parameter(item)) return;
                if (!std::exchange(first, false)) out += '&';
                out += item;
            });
            return out;
        }
        out += user_part.substr(0, user_part.find(':'));
        rest = rest.substr(at);
    }
    return out + without_password_parameters(rest);
}

}  // namespace tovrel
