#pragma once
// JSON text from outside, as the server reads it: relay messages and request bodies. The
// server's messages are flat; copying a parsed value recurses once per level of nesting,
// so deeper text is refused before it is parsed.
#include "core/base/json_depth.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tovrel {

inline constexpr std::size_t max_message_depth = 16;

// The parsed value; a discarded one when the text is not JSON or nests deeper than
// max_message_depth.
inline nlohmann::ordered_json parse_message(std::string_view text) {
    if (json_nesting_depth(text, max_message_depth) > max_message_depth)
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace tovrel
