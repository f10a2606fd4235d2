#pragma once
// The machine's physical memory in bytes; 0 when the OS does not say.
#include <cstddef>

namespace tovrel {

std::size_t physical_memory_bytes();

}  // namespace tovrel
