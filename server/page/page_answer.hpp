#pragma once
// The answer to a request for one of the browser client's files. Only paths in the
// built-in table are served; nothing a request names ever reaches the file system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel {

struct PageAnswer {
    int status = 200;  // 200, or 304 when the browser's copy is current
    std::string_view content_type;
    std::string_view body;           // empty for 304 and HEAD
    std::size_t content_length = 0;  // of the file, HEAD included; 0 for 304
    std::vector<std::pair<std::string_view, std::string>> headers;
};

// For GET or HEAD of a path in the table (`path` without its query); nothing otherwise,
// and the request goes on to the device service. `relay_url` is the wss URL of this
// server's relay, the one other place the page may connect to.
std::optional<PageAnswer> page_answer(std::string_view method, std::string_view path, std::string_view if_none_match,
                                      std::string_view relay_url);

// The Content-Security-Policy of every page answer: scripts, styles and workers from this
// origin only (no inline script; WebAssembly compiled, for libsodium), connections to this origin and `relay_url`,
// never framed.
std::string page_security_policy(std::string_view relay_url);

}  // namespace tovrel
