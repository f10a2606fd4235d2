#pragma once
// The browser client's files, built into the program (web/embed.cmake writes the table).
#include <span>
#include <string_view>

namespace tovrel::web {

struct WebFile {
    std::string_view path;  // the URL path it is served at: "/" for index.html
    std::string_view content_type;
    std::string_view body;
    std::string_view etag;  // quoted, from a hash of the body
};

std::span<const WebFile> files();

}  // namespace tovrel::web
