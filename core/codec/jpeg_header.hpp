#pragma once
// The picture size a JPEG declares, read from its frame header without decoding it, so
// that a frame from a peer can be judged before any image decoder sees it.
#include <cstdint>
#include <optional>
#include <span>

namespace tovrel {

struct JpegSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const JpegSize&, const JpegSize&) = default;
};

// The width and height of the first frame header (SOFn), when the bytes begin with the
// start-of-image marker and reach a frame header through well-formed segments before any
// scan; nullopt otherwise. Width and height 0 (size given later by a DNL) count as no size.
std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> bytes);

// The largest picture side the viewer hands to the page's image decoder.
inline constexpr int max_viewable_side = 8192;

// A JPEG declaring at most max_viewable_side pixels each way.
bool viewable_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace tovrel
