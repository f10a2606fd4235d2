#pragma once
// Unicode case mapping of one character, as the operating system knows it.

namespace tovrel {

// The lower-case form of `c`, or `c` itself when it has none (ASCII at least everywhere).
char32_t lower_case(char32_t c);

}  // namespace tovrel
