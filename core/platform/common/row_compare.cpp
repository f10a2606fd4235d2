#include "core/platform/common/row_compare.hpp"

#include <cstring>

namespace tovrel {

ChangedRows differing_rows(const BgrxFrame& before, const BgrxFrame& after) {
    if (!before.data || !after.data || before.width != after.width || before.height != after.height ||
        after.width <= 0 || after.height <= 0)
        return ChangedRows::everything();
    const auto row_bytes = static_cast<std::size_t>(after.width) * 4;
    ChangedRows changed;
    int run_top = -1;  // first row of the current run of differing rows
    for (int y = 0; y < after.height; ++y) {
        const bool differs = std::memcmp(before.data + static_cast<std::ptrdiff_t>(y) * before.stride,
                                         after.data + static_cast<std::ptrdiff_t>(y) * after.stride, row_bytes) != 0;
        if (differs && run_top < 0) run_top = y;
        if (!differs && run_top >= 0) {
            changed.add({run_top, y});
            run_top = -1;
        }
    }
    if (run_top >= 0) changed.add({run_top, after.height});
    return changed;
}

}  // namespace tovrel
