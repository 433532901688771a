// Rotary position tables and the position ids they are built from.
#pragma once

#include <cstdint>

namespace Rope {

// How position ids tell several reference images apart: all share one index
// (placed next to each other in the row and column plane), or each further
// image takes a higher, or a lower, index.
enum class RefIndexMode : int32_t {
    FIXED    = 0,
    INCREASE = 1,
    DECREASE = 2,
};

} // namespace Rope
