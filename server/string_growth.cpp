/*
 * Sets a string's length, leaving added bytes uninitialized where the library can, otherwise
 * zeroed.
 */
#include "string_growth.hpp"

namespace tovrel {

void resize_for_overwrite(std::string& s, std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
    s.resize(size);
#endif
}

}  // namespace tovrel
