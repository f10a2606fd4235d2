#pragma once
// Scales BGRX pictures to a fixed width and encodes them as JPEG, reusing its buffers.
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // width × int(width × h ÷ w): the aspect ratio kept, the height truncated; throws
    // when either side would be empty.
    static int scaled_height(int source_width, int source_height, int width);

    // Resizes to `width` wide (box filter; narrower pictures are enlarged). The result
    // stays valid until the next call; a picture already that size is passed through.
    BgrxFrame scale(const BgrxFrame& frame, int width);

    // JPEG of the picture as it is: 4:2:0, the given quality (1–100).
    Bytes compress(const BgrxFrame& frame, int quality);

    // scale, then compress.
    Bytes encode(const BgrxFrame& frame, int quality, int width);

private:
    void* compressor_ = nullptr;
    std::vector<std::uint8_t> scaled_;
    unsigned char* jpeg_buffer_ = nullptr;
    unsigned long jpeg_capacity_ = 0;
};

}  // namespace tovrel
