/*
 * Reads total physical memory from GlobalMemoryStatusEx, which requires dwLength to be set before
 * the call.
 */
#include "server/limits/physical_memory.hpp"

#include <windows.h>

namespace tovrel {

std::size_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0;
    return static_cast<std::size_t>(status.ullTotalPhys);
}

}  // namespace tovrel
