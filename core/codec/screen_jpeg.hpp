#pragma once
// JPEG pictures of the screen: the encoder that scales BGRX pictures and compresses
// them, a one-shot grab, and the share loop's capture that encodes only what changed.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/codec/band_jpeg.hpp"
#include "core/codec/band_scaler.hpp"
#include "core/platform/capture.hpp"
#include "core/platform/platform.hpp"

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

// Scales BGRX pictures to a fixed width and encodes them as JPEG, reusing its buffers.
class JpegEncoder {
public:
    // width × int(width × h ÷ w): the aspect ratio kept, the height truncated; throws
    // when either side would be empty.
    static int scaled_height(int source_width, int source_height, int width);

    // Resizes to `width` wide (bilinear, a box filter below half size; narrower pictures
    // are enlarged). The result stays valid until the next call; a picture already that
    // size is passed through.
    BgrxFrame scale(const BgrxFrame& frame, int width);

    // JPEG of the picture as it is: 4:2:0, the given quality (1–100).
    Bytes compress(const BgrxFrame& frame, int quality);

    // The JPEG of scale(frame, width), each band of the scaled picture encoded as soon as
    // it is made.
    Bytes encode(const BgrxFrame& frame, int quality, int width);

private:
    BandScaler scaler_;
    BandJpeg jpeg_;
};

// Opens the platform's capture, captures its monitor, scales and encodes the picture, and
// closes the capture again. Does not catch: failures go to the caller.
Bytes grab_jpeg(Platform& platform, int quality = 60, int width = 1280);

// For a share loop: takes the capture and looks up its monitor once, and keeps
// the last capture. update() captures only when the screen was drawn on, and when only
// the pointer moved redraws it into the kept capture; jpeg() encodes the kept picture
// (scaling again only the rows that changed since it last scaled; the JPEG is whole),
// handing back the picture already made (the same pointer) while neither it nor the
// settings changed. A returned picture stays valid for as long as the caller holds it.
// For one loop thread at a time.
class ShareCapture {
public:
    explicit ShareCapture(std::unique_ptr<ScreenCapture> capture, int quality = 60, int width = 1280);

    // False when neither the screen nor the pointer changed since the last update.
    bool update();

    // The kept picture (captured first if there is none yet) at this quality and width.
    std::shared_ptr<const Bytes> jpeg(int quality, int width);

    // The kept picture at the monitor's own size (captured first if there is none yet),
    // valid until the next update().
    const BgrxFrame& picture();

    // update(), then jpeg() at the quality and width given at construction.
    std::shared_ptr<const Bytes> next_jpeg();

    const Monitor& monitor() const { return monitor_; }

private:
    std::unique_ptr<ScreenCapture> capture_;
    Monitor monitor_;
    int quality_;
    int width_;
    BandScaler scaler_;
    BandJpeg encoder_;
    BgrxFrame frame_;            // the kept capture; empty before the first
    ChangedRows unscaled_;       // rows of frame_ changed since scaler_ last scaled it
    std::uint64_t version_ = 0;  // counts the changes of frame_
    struct Made {
        std::uint64_t version = 0;
        int quality = 0, width = 0;
        std::shared_ptr<const Bytes> jpeg;
    } last_;
};

}  // namespace tovrel
