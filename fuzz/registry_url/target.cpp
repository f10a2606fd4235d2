// A --registry URL from the command line, as the log and error messages show it.
// Input: the URL. Checked: a password the URL carries, where libpq reads one (user:password@
// before the first '/', or a password= parameter) or where a raw '@', '/' or '?' in it might
// put it (up to the last '@'), does not show: url_without_password() and hide_passwords()
// give the same text when its letters change case (which changes no separator and no
// parameter name). Checked for passwords with a letter that occur once in the URL; for
// hide_passwords() only when the URL holds one password (masks of several that repeat
// and overlap can fall differently once a letter's case changes).
#include "fuzz_check.hpp"
#include "server/registry/registry_url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

using namespace tovrel;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Every reading of where a password may be, kept independent of the code under test.
std::vector<std::string_view> candidate_passwords(std::string_view url) {
    std::vector<std::string_view> out;
    const auto scheme_end = url.find("://");
    if (scheme_end == url.npos) return out;
    const std::string_view rest = url.substr(scheme_end + 3);
    const auto first = rest.find_first_of("@/");  // libpq's user part
    for (auto at : {first != rest.npos && rest[first] == '@' ? first : rest.npos, rest.rfind('@')}) {
        if (at == rest.npos) continue;
        const std::string_view user = rest.substr(0, at);
        if (const auto colon = user.find(':'); colon != user.npos) out.push_back(user.substr(colon + 1));
    }
    for (auto q = rest.find('?'); q != rest.npos;) {
        const auto end = rest.find_first_of("&?", q + 1);
        const std::string_view item = rest.substr(q + 1, end == rest.npos ? rest.npos : end - q - 1);
        if (lower(item.substr(0, 9)) == "password=") out.push_back(item.substr(9));
        q = end;
    }
    return out;
}

bool once(std::string_view hay, std::string_view needle) {
    const auto at = hay.find(needle);
    return at != hay.npos && hay.find(needle, at + 1) == hay.npos;
}

}  // namespace

// `url` with the letters of its part at `at` of `size` bytes in the other case.
std::string with_case_swapped(std::string_view url, std::size_t at, std::size_t size) {
    std::string out(url);
    for (std::size_t i = at; i < at + size; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (std::isalpha(c) && c < 0x80)
            out[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url = fuzz::as_text(data, size);
    const std::string shown = url_without_password(url);
    const std::string hidden = hide_passwords(std::string(url), url);
    FUZZ_CHECK(is_postgres_url(url) == (url.starts_with("postgres://") || url.starts_with("postgresql://")));
    const auto candidates = candidate_passwords(url);
    for (std::string_view password : candidates) {
        const bool has_letter = std::any_of(password.begin(), password.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
        });
        if (!has_letter || !once(url, password)) continue;
        const std::size_t at = url.find(password);
        const std::string other = with_case_swapped(url, at, password.size());
        if (!once(other, std::string_view(other).substr(at, password.size()))) continue;
        FUZZ_CHECK(url_without_password(other) == shown);
        // (Without '%': a percent-encoded parameter name may hold a second password that the
        // reading above does not see.)
        if (candidates.size() == 1 && url.find('%') == url.npos) FUZZ_CHECK(hide_passwords(other, other) == hidden);
    }
    return 0;
}
