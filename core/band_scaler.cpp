#include "core/band_scaler.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <stdexcept>

namespace tovrel {

namespace {

// Rows beyond the filter's own reach, for the rounding of its fixed-point steps.
constexpr int margin = 2;

}  // namespace

RowSpan BandScaler::reach(RowSpan src, int src_height, int dst_height) {
    // A destination row j covers source rows j·s to (j+1)·s (s = src ÷ dst) and the
    // filter reads one row on either side; invert that for the rows touching `src`.
    const long long top = (static_cast<long long>(src.top) - 1) * dst_height / src_height - margin;
    const long long bottom = ((static_cast<long long>(src.bottom) + 1) * dst_height + src_height - 1) / src_height + margin;
    return {static_cast<int>(std::clamp<long long>(top, 0, dst_height)),
            static_cast<int>(std::clamp<long long>(bottom, 0, dst_height))};
}

BgrxFrame BandScaler::scale(const BgrxFrame& frame, int width, int height, const ChangedRows& changed) {
    if (width <= 0 || height <= 0 || width > 65500 || height > 65500)
        throw std::invalid_argument("jpeg: unusable picture size");
    if (width == frame.width && height == frame.height) {
        width_ = 0;  // nothing kept: the next scaled picture is made whole
        return frame;
    }
    const bool same = width == width_ && height == height_ && frame.width == src_width_ && frame.height == src_height_;
    if (!same || changed.all()) {
        src_width_ = src_height_ = width_ = height_ = 0;  // no half-made picture counts as kept
        scaled_.resize(static_cast<std::size_t>(width) * 4 * height);
        scale_rows_of(frame, width, height, {0, height});
        src_width_ = frame.width, src_height_ = frame.height, width_ = width, height_ = height;
    } else {
        ChangedRows dst;
        for (const RowSpan& s : changed.spans()) dst.add(reach(s, frame.height, height));
        for (const RowSpan& s : dst.spans()) scale_rows_of(frame, width, height, s);
    }
    return {width, height, width * 4, scaled_.data()};
}

void BandScaler::scale_rows_of(const BgrxFrame& frame, int width, int height, RowSpan rows) {
    if (libyuv::ARGBScaleClip(frame.data, frame.stride, frame.width, frame.height, scaled_.data(), width * 4, width,
                              height, 0, rows.top, width, rows.bottom - rows.top, libyuv::kFilterBox) != 0)
        throw std::runtime_error("jpeg: scaling failed");
}

}  // namespace tovrel
