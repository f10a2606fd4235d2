#pragma once
// The rows in which two pictures of one size differ, for back ends that are handed whole
// pictures with no word of what changed (Wayland's screen-cast stream).
#include "core/platform/capture.hpp"
#include "core/platform/changed_rows.hpp"

namespace tovrel {

// All rows when the sizes differ or either picture is empty.
ChangedRows differing_rows(const BgrxFrame& before, const BgrxFrame& after);

}  // namespace tovrel
