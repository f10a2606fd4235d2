#pragma once
// The check a back end makes of clipboard text before it reports or serves it.
#include <string_view>

namespace tovrel {

// Whole UTF-8: no stray, overlong or surrogate sequence, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace tovrel
