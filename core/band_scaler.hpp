#pragma once
// Scaling of BGRX pictures that keeps its result: when only some rows of the source
// changed since the picture it last scaled, only the rows of the result those reach are
// scaled again, so a small change on a large screen costs little.
#include <cstdint>
#include <vector>

#include "core/platform/capture.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {

class BandScaler {
public:
    // `frame` scaled to `width` × `height` (box filter; narrower pictures are enlarged).
    // `changed` names the rows of `frame` that differ from the picture scaled last time;
    // the kept result is scaled anew whole when the sizes differ from last time. The
    // result stays valid until the next call; a picture already that size is passed
    // through and nothing is kept.
    BgrxFrame scale(const BgrxFrame& frame, int width, int height, const ChangedRows& changed);

    // The rows of a `dst_height` picture that scaling from a `src_height` one reads any
    // of `src` for (the filter's reach included), within the picture.
    static RowSpan reach(RowSpan src, int src_height, int dst_height);

private:
    void scale_rows_of(const BgrxFrame& frame, int width, int height, RowSpan rows);

    int src_width_ = 0, src_height_ = 0, width_ = 0, height_ = 0;  // of the kept result; 0: none
    std::vector<std::uint8_t> scaled_;
};

}  // namespace tovrel
