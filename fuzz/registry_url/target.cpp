// A --registry URL from the command line, as the log and error messages show it.
// Input: the URL. Checked: a password the URL carries, where libpq reads one (user:password@
// before the first '/', or a password= parameter) or where a raw '@', '/' or '?' in it might
// put it (up to the last '@'), never shows in url_without_password() nor survives
// hide_passwords() on the URL itself; checked for passwords of 6 bytes or more that occur
// once in the URL, so that a host or database name cannot hold the same bytes (and, after
// hide_passwords(), for those without a '*', which could spell the URL around its mask).
#include "fuzz_check.hpp"
#include "registry_url.hpp"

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url = fuzz::as_text(data, size);
    std::string shown = url_without_password(url);
    // The note that replaces a URL too tangled to cut is no part of it.
    if (const auto note = shown.find("(hidden: "); note != std::string::npos) shown.resize(note);
    const std::string hidden = hide_passwords(std::string(url), url);
    FUZZ_CHECK(is_postgres_url(url) == (url.starts_with("postgres://") || url.starts_with("postgresql://")));
    for (std::string_view password : candidate_passwords(url)) {
        if (password.size() < 6 || !once(url, password)) continue;
        FUZZ_CHECK(shown.find(password) == std::string::npos);
        if (password.find('*') == std::string_view::npos) FUZZ_CHECK(hidden.find(password) == std::string::npos);
    }
    return 0;
}
