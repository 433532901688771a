// Extent checks for tensor shapes that come from files.
#pragma once

#include <cstdint>
#include <limits>

namespace vx {

// True when every extent is non-negative and the product of the non-zero
// extents fits a signed 64-bit element count, counted as the tensor library
// counts when it creates a tensor (it aborts otherwise, even when an extent
// of 0 leaves the tensor empty). Stricter than the library only when
// ne[0] is 0.
inline bool extents_fit_tensor_library(const int64_t* ne, int n_dims) {
    int64_t count = 1;
    for (int i = 0; i < n_dims; i++) {
        if (ne[i] < 0) {
            return false;
        }
        if (i == 0) {
            count = ne[0] > 0 ? ne[0] : 1;
        } else if (ne[i] > 1) {
            if (std::numeric_limits<int64_t>::max() / ne[i] <= count) {
                return false;
            }
            count *= ne[i];
        }
    }
    return true;
}

} // namespace vx
