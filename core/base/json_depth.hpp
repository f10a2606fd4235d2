#pragma once
// How deep JSON text nests, found without parsing it: copying or writing a parsed value
// recurses once per level, so text from outside is measured before it is parsed.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tovrel {

// Deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
inline std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace tovrel
