#pragma once
// The relay's address as a ticket answer gives it: wss://host[:port][/path][?query].
#include <string>

namespace tovrel {

struct WssUrl {
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
    std::string host_header;
};

// Throws std::runtime_error naming the URL when it is not a usable wss URL.
WssUrl parse_wss_url(const std::string& url);

}  // namespace tovrel
