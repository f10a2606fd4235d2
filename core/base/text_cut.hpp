#pragma once
// Texts for users and peers: cuts by length, counted in Unicode code points, and any
// JSON value as text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace tovrel {

// The first n code points of a UTF-8 text; a byte that starts no valid sequence counts
// as one code point, so a cut never splits a valid sequence.
std::string first_code_points(std::string_view text, std::size_t n);

// A value as text: a JSON string as it is, anything else in its JSON form.
std::string text_form(const Json& value);

}  // namespace tovrel
