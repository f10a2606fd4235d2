// Frames from a peer as the viewer judges them before any image decoder: the header walk
// stays inside the bytes, a size it finds is a real one (1 to 65535 each way), it does not
// change when more bytes follow, and the viewer's verdict is exactly the size bound.
#include <cstdint>
#include <vector>

#include "core/codec/jpeg_header.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto found = jpeg_size(bytes);
    if (found) {
        FUZZ_CHECK(found->width >= 1 && found->width <= 65535);
        FUZZ_CHECK(found->height >= 1 && found->height <= 65535);
        std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
        longer.insert(longer.end(), {0xFF, 0xD9, 0x00});
        FUZZ_CHECK(jpeg_size(longer) == found);
    }
    const bool within = found && found->width <= max_viewable_side && found->height <= max_viewable_side;
    FUZZ_CHECK(viewable_jpeg(bytes) == within);
    return 0;
}
