/*
 * Cuts a wss URL into the parts a connection needs: the scheme is checked and removed, the rest is
 * split into authority and target, and the authority then yields host and port.
 */
#include "core/net/wss_url.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tovrel {

WssUrl parse_wss_url(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        throw std::runtime_error("relay_url is not a wss URL: " + url);
    std::string rest = url.substr(scheme.size());
    WssUrl u;
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    u.target = end == std::string::npos ? "/" : rest.substr(end);
    if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
    if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
    // User info up to the last @ is dropped, so it reaches neither the host nor the header.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string port_part;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("bad host in relay_url: " + url);
        // For "[::1]:8443" close is 4: the host becomes "::1" and the port text starts at index 6.
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_part = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        u.host = authority.substr(0, colon);
        port_part = authority.substr(colon + 1);
    } else {
        u.host = authority;
    }
    if (u.host.empty()) throw std::runtime_error("no host in relay_url: " + url);
    u.port = port_part.empty() ? "443" : port_part;
    // A colon in the host means an IPv6 literal, which needs its brackets back in the header.
    const std::string shown = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    u.host_header = u.port == "443" ? shown : shown + ":" + u.port;
    return u;
}

}  // namespace tovrel
