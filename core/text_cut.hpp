#pragma once
// Cutting user-facing texts by length, counted in Unicode code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel {

// The first n code points of a UTF-8 text; a byte that starts no valid sequence counts
// as one code point, so a cut never splits a valid sequence.
std::string first_code_points(std::string_view text, std::size_t n);

}  // namespace tovrel
