#pragma once
// Binary frames and sealed blobs, as bytes.
#include <cstdint>
#include <vector>

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tovrel
