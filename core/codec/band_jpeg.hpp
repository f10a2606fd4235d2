#pragma once
// A JPEG encoder fed in bands: the caller hands over the picture sixteen rows (one row of
// 4:2:0 blocks) at a time, so a band made just before, say by scaling, is encoded while it
// is still in the cache. The bytes are those TurboJPEG's tjCompress2 makes from the same
// pixels (BGRX, 4:2:0, the same quality and DCT).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/platform/capture.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {

class BandJpeg {
public:
    static constexpr int band_rows = 16;

    // Hands over rows [top, bottom) of the picture: `bottom - top` rows of `width` pixels
    // starting at `data`, `stride` bytes apart (the returned frame's width and height are
    // not read). Called top to bottom, at most band_rows at a time.
    using Rows = std::function<BgrxFrame(RowSpan)>;

    BandJpeg();
    ~BandJpeg();
    BandJpeg(const BandJpeg&) = delete;
    BandJpeg& operator=(const BandJpeg&) = delete;

    // The JPEG of a `width` × `height` picture at `quality` (1–100). A failure, the
    // callback's included, throws and leaves the encoder ready for the next picture.
    std::vector<std::uint8_t> encode(int width, int height, int quality, const Rows& rows);

    // A picture whose rows are all in memory.
    std::vector<std::uint8_t> encode(const BgrxFrame& frame, int quality);

    struct State;  // libjpeg's, kept out of this header

private:
    std::unique_ptr<State> state_;
};

}  // namespace tovrel
