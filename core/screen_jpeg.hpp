#pragma once
// JPEG pictures of the first monitor: one-shot, or repeatedly for a share loop.
#include <memory>

#include "core/platform/capture.hpp"
#include "core/jpeg_encoder.hpp"

namespace tovrel {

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
