// The two loops under every element-wise host-tensor operation: a flat loop
// over [0, n) and a loop over a broadcast index space that hands out the
// offsets into both inputs. Both fan out over the calling thread's pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/tensor_index.h"

namespace vx {

// Calls fn(i) for every i in [0, n).
template <typename Fn>
void tensor_for_each(int64_t n, Fn&& fn, int64_t grain) {
    parallel_for(0, n, grain, [&fn](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            fn(i);
        }
    });
}

// Dimensions aligned at dimension 0, a missing dimension counting as 1.
TensorShape tensor_broadcast_shape(const TensorShape& lhs, const TensorShape& rhs);

namespace tensor_detail {

// Per output dimension: the input's stride, or 0 where the input repeats.
// Raises the broadcast errors for inputs that cannot be read as the output.
std::vector<int64_t> broadcast_strides(const TensorShape& output_shape, bool output_has_elements,
                                       const TensorShape& input_shape, const std::vector<int64_t>& input_strides);

} // namespace tensor_detail

// Calls fn(flat output index, offset into a, offset into b) for every element
// of the output shape, in flat order within each part.
template <typename Fn>
void tensor_for_each_broadcast_offset(const TensorShape& output_shape, const TensorShape& a_shape,
                                      const std::vector<int64_t>& a_strides, const TensorShape& b_shape,
                                      const std::vector<int64_t>& b_strides, Fn&& fn) {
    const int64_t count = tensor_numel(output_shape);
    const std::vector<int64_t> sa = tensor_detail::broadcast_strides(output_shape, count > 0, a_shape, a_strides);
    const std::vector<int64_t> sb = tensor_detail::broadcast_strides(output_shape, count > 0, b_shape, b_strides);
    if (count == 0) {
        return;
    }
    const size_t rank = output_shape.size();
    parallel_for(0, count, 16384, [&](int64_t begin, int64_t end) {
        std::vector<int64_t> coord = tensor_unravel_index(begin, output_shape);
        int64_t oa = 0;
        int64_t ob = 0;
        for (size_t d = 0; d < rank; ++d) {
            oa += coord[d] * sa[d];
            ob += coord[d] * sb[d];
        }
        // Walk one run along dimension 0 at a time; the odometer carries into
        // the slower dimensions only at the end of a run.
        const int64_t e0  = output_shape[0];
        const int64_t sa0 = sa[0];
        const int64_t sb0 = sb[0];
        int64_t i         = begin;
        while (i < end) {
            const int64_t run = std::min(end - i, e0 - coord[0]);
            for (int64_t k = 0; k < run; ++k) {
                fn(i + k, oa + k * sa0, ob + k * sb0);
            }
            i += run;
            coord[0] += run;
            oa += run * sa0;
            ob += run * sb0;
            if (coord[0] < e0) {
                continue;
            }
            coord[0] = 0;
            oa -= e0 * sa0;
            ob -= e0 * sb0;
            for (size_t d = 1; d < rank; ++d) {
                oa += sa[d];
                ob += sb[d];
                if (++coord[d] < output_shape[d]) {
                    break;
                }
                coord[d] = 0;
                oa -= output_shape[d] * sa[d];
                ob -= output_shape[d] * sb[d];
            }
        }
    });
}

} // namespace vx
