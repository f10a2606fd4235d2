/*
 * Multiplies page count by page size, cast to std::size_t first so the product is not computed in
 * long.
 */
#include "server/limits/physical_memory.hpp"

#include <unistd.h>

namespace tovrel {

std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

}  // namespace tovrel
