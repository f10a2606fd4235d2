#include "core/codec/band_scaler.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <stdexcept>

#include "core/codec/two_thirds_scaler.hpp"

namespace tovrel {

namespace {

// Rows beyond the filter's own reach, for the rounding of its fixed-point steps.
constexpr int margin = 2;

}  // namespace

RowSpan BandScaler::reach(RowSpan src, int src_height, int dst_height) {
    // A destination row j covers source rows j·s to (j+1)·s (s = src ÷ dst) and the
    // filter reads one row on either side; invert that for the rows touching `src`.
    const long long top = (static_cast<long long>(src.top) - 1) * dst_height / src_height - margin;
    const long long bottom = ((static_cast<long long>(src.bottom) + 1) * dst_height + src_height - 1) / src_height +
                             margin;
    return {static_cast<int>(std::clamp<long long>(top, 0, dst_height)),
            static_cast<int>(std::clamp<long long>(bottom, 0, dst_height))};
}

void BandScaler::begin(const BgrxFrame& frame, int width, int height, const ChangedRows& changed) {
    if (width <= 0 || height <= 0 || width > 65500 || height > 65500)
        throw std::invalid_argument("jpeg: unusable picture size");
    frame_ = frame;
    pass_through_ = width == frame.width && height == frame.height;
    if (pass_through_) {
        width_ = 0;  // nothing kept: the next scaled picture is made whole
        return;
    }
    const bool same = width == width_ && height == height_ && frame.width == src_width_ && frame.height == src_height_;
    if (!same) {
        src_width_ = src_height_ = width_ = height_ = 0;  // no half-made picture counts as kept
        scaled_.resize(static_cast<std::size_t>(width) * 4 * height);
        src_width_ = frame.width, src_height_ = frame.height, width_ = width, height_ = height;
        stale_.clear();
        stale_.add({0, height});
    } else if (changed.all()) {
        stale_.add({0, height});
    } else {
        for (const RowSpan& s : changed.spans()) stale_.add(reach(s, frame.height, height));
    }
}

BgrxFrame BandScaler::rows(RowSpan rows) {
    const int height = pass_through_ ? frame_.height : height_;
    rows = {std::clamp(rows.top, 0, height), std::clamp(rows.bottom, 0, height)};
    if (pass_through_)
        return {frame_.width, rows.bottom - rows.top, frame_.stride,
                frame_.data + static_cast<std::ptrdiff_t>(rows.top) * frame_.stride};
    if (width_ == 0) throw std::logic_error("scaler: no picture begun");
    // libyuv pays a set-up per call that a band of 16 rows does not earn back: it scales
    // all that is stale at once (measured slower in bands at 800 wide).
    const RowSpan due = is_two_thirds(frame_.width, frame_.height, width_, height_) ? rows : RowSpan{0, height_};
    for (const RowSpan& s : std::vector<RowSpan>(stale_.spans())) {
        const RowSpan both{std::max(s.top, due.top), std::min(s.bottom, due.bottom)};
        if (both.top < both.bottom) {
            scale_rows(both);
            mark_scaled(both);
        }
    }
    return {width_, rows.bottom - rows.top, width_ * 4,
            scaled_.data() + static_cast<std::ptrdiff_t>(rows.top) * width_ * 4};
}

BgrxFrame BandScaler::scale(const BgrxFrame& frame, int width, int height, const ChangedRows& changed) {
    begin(frame, width, height, changed);
    BgrxFrame whole = rows({0, height});
    whole.height = height;
    return whole;
}

void BandScaler::scale_rows(RowSpan rows) {
    if (is_two_thirds(frame_.width, frame_.height, width_, height_)) {
        scale_two_thirds(frame_, scaled_.data(), width_ * 4, rows);
        return;
    }
    if (libyuv::ARGBScaleClip(frame_.data, frame_.stride, frame_.width, frame_.height, scaled_.data(), width_ * 4,
                              width_, height_, 0, rows.top, width_, rows.bottom - rows.top, libyuv::kFilterBox) != 0)
        throw std::runtime_error("jpeg: scaling failed");
}

void BandScaler::mark_scaled(RowSpan done) {
    ChangedRows left;
    for (const RowSpan& s : stale_.spans()) {
        left.add({s.top, std::min(s.bottom, done.top)});
        left.add({std::max(s.top, done.bottom), s.bottom});
    }
    stale_ = std::move(left);
}

}  // namespace tovrel
