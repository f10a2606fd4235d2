#include "server/cluster/redis_url.hpp"

#include <charconv>
#include <stdexcept>

namespace tovrel::cluster {
namespace {

// from_chars takes no sign or space and reports overflow through ec; the end check refuses
// leftovers, so "63x" fails instead of giving 63.
unsigned number(std::string_view text, unsigned max, const char* what) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        throw std::invalid_argument(std::string("--cluster: bad ") + what);
    return value;
}

}  // namespace

std::string RedisEndpoint::shown() const {
    // The parser lets a colon into the host only from brackets, so they are put back here; without
    // them the address would run into the port.
    const bool v6 = host.find(':') != std::string::npos;
    return "redis://" + std::string(password.empty() ? "" : (user + ":***@")) + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port) + "/" + std::to_string(db);
}

RedisEndpoint parse_redis_url(const std::string& url) {
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme)) throw std::invalid_argument("--cluster expects redis://[:password@]host[:port][/db]");
    std::string_view rest = std::string_view(url).substr(scheme.size());
    RedisEndpoint e;
    if (auto at = rest.rfind('@'); at != rest.npos) {
        const std::string_view credentials = rest.substr(0, at);
        const auto colon = credentials.find(':');
        if (colon == credentials.npos) throw std::invalid_argument("--cluster: credentials must be [user]:password@");
        e.user = credentials.substr(0, colon);
        e.password = credentials.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    if (auto slash = rest.find('/'); slash != rest.npos) {
        // A bare trailing slash, as in "db/", leaves the database at 0.
        if (slash + 1 < rest.size()) e.db = number(rest.substr(slash + 1), 1000000, "database number");
        rest = rest.substr(0, slash);
    }
    const bool bracketed = rest.starts_with('[');
    if (bracketed) {
        const auto close = rest.find(']');
        if (close == rest.npos) throw std::invalid_argument("--cluster: unclosed [IPv6 address]");
        e.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) throw std::invalid_argument("--cluster: bad port");
        if (!rest.empty()) e.port = static_cast<std::uint16_t>(number(rest.substr(1), 65535, "port"));
    } else {
        // Without a colon, npos makes the host all of the rest. An unbracketed "::1" splits into
        // host ":" and port 1, which the last check refuses.
        const auto colon = rest.rfind(':');
        e.host = rest.substr(0, colon);
        if (colon != rest.npos) e.port = static_cast<std::uint16_t>(number(rest.substr(colon + 1), 65535, "port"));
    }
    if (e.host.empty()) throw std::invalid_argument("--cluster: no host");
    // An IPv6 address only in brackets, and no bracket in any name: the log's form of the
    // URL then reads back as the same place.
    if (e.host.find_first_of("[]") != std::string::npos || (!bracketed && e.host.find(':') != std::string::npos))
        throw std::invalid_argument("--cluster: bad host (an IPv6 address goes in brackets)");
    return e;
}

}  // namespace tovrel::cluster
