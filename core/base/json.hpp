#pragma once
// JSON values and the client's wire style.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel {

// Members keep the order in which they were added: peers and files see them that way.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that read_json accepts. Hostile text may
// nest far deeper; copying or writing such a value recurses once per level.
inline constexpr std::size_t max_json_depth = 64;

// Reads JSON text from outside (the relay, a peer, stdin, a file). Throws
// std::invalid_argument when it is not JSON or nests deeper than max_json_depth.
Json read_json(std::string_view text);

// True when the text nests arrays or objects deeper than read_json takes (strings
// skipped); a linear scan, no parsing.
bool nests_too_deep(std::string_view text);

// One line, ", " and ": " separators, every non-ASCII code point as a \u escape,
// members in insertion order, no trailing newline. Throws std::invalid_argument on
// a string that is not valid UTF-8 or a number that is not finite.
std::string write_json(const Json& value);

// The truth of a looked-up value: absent (nullptr), false, null, 0, "", [] and {} are false.
bool truthy(const Json* value);

// A JSON string literal that is also safe inside a page script: "<" becomes \u003c
// (no "</script>" can close the script), and U+2028/U+2029 are escaped like any non-ASCII.
std::string js_string(std::string_view utf8);

}  // namespace tovrel
