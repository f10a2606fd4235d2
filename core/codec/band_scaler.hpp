#pragma once
// Scaling of BGRX pictures that keeps its result: when only some rows of the source
// changed since the picture it last scaled, only the rows of the result those reach are
// scaled again, so a small change on a large screen costs little. The result can be
// taken in bands, each scaled just before it is used (by the JPEG encoder, while the
// band is still in the cache).
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {

class BandScaler {
public:
    // Starts a picture: `frame` scaled to `width` × `height` (bilinear, or a box filter
    // below half size; narrower pictures are enlarged). `changed` names the rows of
    // `frame` that differ from the picture begun last time; the kept result is scaled
    // anew whole when the sizes differ. A picture already that size is passed through and
    // nothing is kept. `frame` must stay valid while its rows are taken.
    void begin(const BgrxFrame& frame, int width, int height, const ChangedRows& changed);

    // Rows [rows.top, rows.bottom) of the picture begun, scaling those not yet up to date:
    // `width` pixels a row, valid until the next begin(). Any order; rows taken twice are
    // scaled once.
    BgrxFrame rows(RowSpan rows);

    // begin(), then the whole picture.
    BgrxFrame scale(const BgrxFrame& frame, int width, int height, const ChangedRows& changed);

    // The rows of a `dst_height` picture that scaling from a `src_height` one reads any
    // of `src` for (the filter's reach included), within the picture.
    static RowSpan reach(RowSpan src, int src_height, int dst_height);

private:
    void scale_rows(RowSpan rows);
    void mark_scaled(RowSpan rows);

    BgrxFrame frame_;  // the picture begun
    bool pass_through_ = false;
    int src_width_ = 0, src_height_ = 0, width_ = 0, height_ = 0;  // of the kept result; 0: none
    ChangedRows stale_;                                            // rows of the kept result not scaled from frame_ yet
    std::vector<std::uint8_t> scaled_;
};

}  // namespace tovrel
