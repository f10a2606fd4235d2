/*
 * Turns captured BGRX pictures into JPEG, for a single grab or for a repeated share loop. Scaling
 * and compression interleave: begin() sets up the scaler, then the compressor pulls rows from it
 * through a callback. ShareCapture's update() records changed rows and a version number, which
 * jpeg() uses to skip work.
 */
#include "core/codec/screen_jpeg.hpp"

#include <stdexcept>
#include <string>

namespace tovrel {

int JpegEncoder::scaled_height(int source_width, int source_height, int width) {
    if (source_width <= 0 || source_height <= 0 || width <= 0) throw std::invalid_argument("jpeg: empty picture");
    // Widened before multiplying so the product cannot overflow int. 1366×768 at width 1280 gives
    // 983040 / 1366, truncated to 719.
    long long height = static_cast<long long>(width) * source_height / source_width;
    if (height <= 0 || height > 65500) throw std::invalid_argument("jpeg: unusable picture height");
    return static_cast<int>(height);
}

BgrxFrame JpegEncoder::scale(const BgrxFrame& frame, int width) {
    return scaler_.scale(frame, width, scaled_height(frame.width, frame.height, width), ChangedRows::everything());
}

Bytes JpegEncoder::compress(const BgrxFrame& frame, int quality) { return jpeg_.encode(frame, quality); }

Bytes JpegEncoder::encode(const BgrxFrame& frame, int quality, int width) {
    const int height = scaled_height(frame.width, frame.height, width);
    scaler_.begin(frame, width, height, ChangedRows::everything());
    return jpeg_.encode(width, height, quality, [this](RowSpan r) { return scaler_.rows(r); });
}

// ---- the screen ----

Bytes grab_jpeg(Platform& platform, int quality, int width) {
    auto capture = platform.open_capture();
    BgrxFrame frame = capture->capture(capture->monitor());
    JpegEncoder encoder;
    return encoder.encode(frame, quality, width);  // the frame lives as long as the capture
}

ShareCapture::ShareCapture(std::unique_ptr<ScreenCapture> capture, int quality, int width)
    : capture_(std::move(capture)), quality_(quality), width_(width) {
    if (!capture_) throw std::invalid_argument("share capture: no capture");
    monitor_ = capture_->monitor();
}

bool ShareCapture::update() {
    if (!frame_.data || capture_->changed_since_capture()) {
        frame_ = {};  // a failed capture leaves nothing kept
        frame_ = capture_->capture(monitor_);
    } else if (const auto moved = capture_->update_pointer()) {
        frame_ = *moved;
    } else {
        return false;
    }
    // Added up rather than replaced, since several updates may pass before jpeg() scales again.
    unscaled_.add(capture_->changed_rows());
    ++version_;
    return true;
}

std::shared_ptr<const Bytes> ShareCapture::jpeg(int quality, int width) {
    if (!frame_.data) update();
    // Only one picture is remembered, so alternating between two widths encodes on every call.
    if (!last_.jpeg || last_.version != version_ || last_.quality != quality || last_.width != width) {
        // Throws on an unusable size before unscaled_ is cleared, so the pending rows are not
        // lost.
        const int height = JpegEncoder::scaled_height(frame_.width, frame_.height, width);
        scaler_.begin(frame_, width, height, unscaled_);
        unscaled_.clear();  // the scaler keeps what it has not scaled yet
        auto jpeg = encoder_.encode(width, height, quality, [this](RowSpan r) { return scaler_.rows(r); });
        // Reached only once encoding succeeds; after a throw last_ still fails the test above and
        // the next call encodes again.
        last_ = {version_, quality, width, std::make_shared<const Bytes>(std::move(jpeg))};
    }
    return last_.jpeg;
}

const BgrxFrame& ShareCapture::picture() {
    if (!frame_.data) update();
    return frame_;
}

std::shared_ptr<const Bytes> ShareCapture::next_jpeg() {
    // The result is ignored: with nothing changed, jpeg() can still hand back the last picture.
    update();
    return jpeg(quality_, width_);
}

}  // namespace tovrel
