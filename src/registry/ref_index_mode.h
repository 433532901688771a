// How reference images are told apart in position ids: a setting of the
// reference-image presets and of the rotary tables that place them.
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
