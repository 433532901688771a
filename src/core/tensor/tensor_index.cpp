/*
 * Turns shapes into counts, coordinates and strides, with dimension 0 varying fastest. Counting
 * and unravelling report bad extents through tensor_throw_invalid_argument, with the shape spelled
 * out by tensor_shape_to_string. Coordinates multiplied by the contiguous strides and summed give
 * the flat index back, which the broadcast and permute loops build on.
 */
#include "core/tensor/tensor_index.h"

#include <cstdio>
#include <stdexcept>

namespace vx {

void tensor_throw_invalid_argument(const std::string& message) {
    std::fprintf(stderr, "vx::Tensor error: %s\n", message.c_str());
    std::fflush(stderr);
    throw std::invalid_argument(message);
}

std::string tensor_shape_to_string(const TensorShape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(shape[i]);
    }
    text += "]";
    return text;
}

int64_t tensor_numel(const TensorShape& shape) {
    // Negative extents get a pass of their own, because the early return for a zero would
    // otherwise hide them: [0, -1] raises.
    for (int64_t extent : shape) {
        if (extent < 0) {
            tensor_throw_invalid_argument("Tensor shape must be non-negative, got shape=" + tensor_shape_to_string(shape));
        }
    }
    if (shape.empty()) {
        return 0;
    }
    int64_t count = 1;
    bool overflow = false;
    for (int64_t extent : shape) {
        if (extent == 0) {
            return 0;
        }
        // Overflow is only remembered here, since a later zero still makes the count 0: [2^62, 4,
        // 0] gives 0, while [2^62, 4] raises.
        overflow = overflow || __builtin_mul_overflow(count, extent, &count);
    }
    if (overflow) {
        tensor_throw_invalid_argument("Tensor shape element count overflows: shape=" + tensor_shape_to_string(shape));
    }
    return count;
}

std::vector<int64_t> tensor_unravel_index(int64_t index, const TensorShape& shape) {
    std::vector<int64_t> coord(shape.size(), 0);
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] <= 0) {
            tensor_throw_invalid_argument("Tensor unravel_index requires positive shape: shape=" +
                                          tensor_shape_to_string(shape));
        }
        // Index 7 in shape [3, 4] gives 7 % 3 = 1, then 7 / 3 = 2, so [1, 2].
        coord[i] = index % shape[i];
        index /= shape[i];
    }
    return coord;
}

std::vector<int64_t> tensor_contiguous_strides(const TensorShape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t i = 1; i < shape.size(); ++i) {
        strides[i] = strides[i - 1] * shape[i - 1];
    }
    return strides;
}

} // namespace vx
