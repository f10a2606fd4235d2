#pragma once
// PostgreSQL connection URLs as the server takes them on its command line.
#include <string>
#include <string_view>

namespace tovrel {

// postgres://… or postgresql://…, the forms libpq takes as a URL.
bool is_postgres_url(std::string_view url);

// The URL fit for a log or an error: any password (user:password@ or password=) removed.
std::string url_without_password(std::string_view url);

// `text` (a message that may quote the URL) with every password of `url` replaced by "***".
std::string hide_passwords(const std::string& text, std::string_view url);

}  // namespace tovrel
