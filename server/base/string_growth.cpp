#include "server/base/string_growth.hpp"

namespace tovrel {

void resize_for_overwrite(std::string& s, std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The size asked for, not the one the callback is handed: GCC 12's library hands it the
    // grown capacity when it reallocates (twice the old one, if more than asked).
    s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
#else
    s.resize(size);
#endif
}

}  // namespace tovrel
