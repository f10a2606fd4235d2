#pragma once
// A BGRX down-scaler for the one ratio that matters most: a 1920-wide screen sent 1280
// wide. Two pixels from three each way with fixed bilinear weights (¾,¼ and ¼,¾), the
// same sample points as libyuv's bilinear scaling, in under half its time.
#include <cstdint>

#include "core/platform/capture.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {

// True when `width` × `height` is exactly two thirds of the source each way.
bool is_two_thirds(int src_width, int src_height, int width, int height);

// Rows [rows.top, rows.bottom) of the two-thirds picture of `src`, written to `dst`
// (which points at row 0 of the result, `dst_stride` bytes a row). Requires is_two_thirds.
void scale_two_thirds(const BgrxFrame& src, std::uint8_t* dst, int dst_stride, RowSpan rows);

}  // namespace tovrel
