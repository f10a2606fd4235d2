#pragma once
// JPEG pictures of the screen: the encoder that scales BGRX pictures and compresses
// them, a one-shot grab, and the share loop's capture that encodes only what changed.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/platform/capture.hpp"

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

// Scales BGRX pictures to a fixed width and encodes them as JPEG, reusing its buffers.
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

// Opens the capture, captures the first monitor, scales and encodes the picture, and
// closes the capture again. Does not catch: failures go to the caller.
Bytes grab_jpeg(int quality = 60, int width = 1280);

// For a share loop: opens the capture once and looks up the first monitor once. While
// the screen has not changed since the last frame, next_jpeg() hands back the picture
// already made without capturing or encoding again (the same pointer). A returned picture
// stays valid for as long as the caller holds it. For one loop thread at a time.
class ShareCapture {
public:
    explicit ShareCapture(int quality = 60, int width = 1280);
    ShareCapture(std::unique_ptr<ScreenCapture> capture, int quality = 60, int width = 1280);

    std::shared_ptr<const Bytes> next_jpeg();

    const Monitor& monitor() const { return monitor_; }

private:
    std::unique_ptr<ScreenCapture> capture_;
    Monitor monitor_;
    int quality_;
    int width_;
    JpegEncoder encoder_;
    std::shared_ptr<const Bytes> last_;
};

}  // namespace tovrel
