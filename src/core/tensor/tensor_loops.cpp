/*
 * Works out how shapes of possibly different rank are read together. tensor_broadcast_shape picks
 * the common shape, and broadcast_strides turns one input's strides into steps over that shape.
 * tensor_for_each_broadcast_offset calls broadcast_strides for both inputs before its loop, so a
 * mismatch is raised before any element is visited.
 */
#include "core/tensor/tensor_loops.h"

namespace vx {

TensorShape tensor_broadcast_shape(const TensorShape& lhs, const TensorShape& rhs) {
    const size_t rank = std::max(lhs.size(), rhs.size());
    TensorShape shape(rank);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t x = i < lhs.size() ? lhs[i] : 1;
        const int64_t y = i < rhs.size() ? rhs[i] : 1;
        if (x != 1 && y != 1 && x != y) {
            tensor_throw_invalid_argument("Tensor shapes are not broadcastable: lhs_shape=" + tensor_shape_to_string(lhs) +
                                          ", rhs_shape=" + tensor_shape_to_string(rhs));
        }
        // An extent of 1 gives way even to 0: [3, 1] with [1, 4] gives [3, 4], and [1] with [0]
        // gives [0].
        shape[i] = x == 1 ? y : x;
    }
    return shape;
}

namespace tensor_detail {

std::vector<int64_t> broadcast_strides(const TensorShape& output_shape, bool output_has_elements,
                                       const TensorShape& input_shape, const std::vector<int64_t>& input_strides) {
    bool usable = input_strides.size() == input_shape.size();
    if (usable && output_has_elements) {
        usable = !input_shape.empty() && tensor_numel(input_shape) != 0;
    }
    if (!usable) {
        tensor_throw_invalid_argument("Tensor broadcast requires non-empty inputs and matching strides");
    }
    // The larger rank is walked so that input dimensions beyond the output are checked too; they
    // must be 1.
    const size_t rank = std::max(input_shape.size(), output_shape.size());
    std::vector<int64_t> strides(output_shape.size(), 0);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t x = i < input_shape.size() ? input_shape[i] : 1;
        const int64_t y = i < output_shape.size() ? output_shape[i] : 1;
        if (x != 1 && x != y) {
            tensor_throw_invalid_argument("Tensor broadcast cannot expand the destination: input_shape=" +
                                          tensor_shape_to_string(input_shape) +
                                          ", output_shape=" + tensor_shape_to_string(output_shape));
        }
        // Input [3, 1] with strides [1, 3] read as [3, 4] gives [1, 0], so each column rereads the
        // same three elements.
        if (i < output_shape.size() && x != 1) {
            strides[i] = input_strides[i];
        }
    }
    return strides;
}

} // namespace tensor_detail

} // namespace vx
