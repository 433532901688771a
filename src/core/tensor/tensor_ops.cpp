/*
 * Reduces range operations to copies of contiguous runs and runs the element-wise ones through a
 * shared parallel map. slice, slice_assign and concat validate their arguments, ask runs_around
 * how the data splits at the chosen dimension, and hand pointers and steps to copy_runs; chunk is
 * a series of slices. max_pool_2d has its own loop over planes, on the calling thread. round, exp
 * and clamp differ only in the function they give map_elements. Arguments are checked before a
 * result is allocated or a destination written, so a rejected slice_assign leaves its destination
 * as it was.
 */
#include "core/tensor/tensor_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "core/tensor/tensor_loops.h"

namespace vx::ops {

namespace {

// A range along one dimension is one contiguous run per outer index.
struct Runs {
    int64_t inner = 1; // product of the extents below the dimension
    int64_t outer = 1; // product of the extents above it
};

// The extent of dim itself is in neither product, so callers may pass the shape before or after
// changing that extent. For shape [4, 3, 2] and dim 1, inner is 4 and outer is 2. At dimension 0
// inner stays 1, and at the last dimension outer stays 1.
Runs runs_around(const TensorShape& shape, size_t dim) {
    Runs runs;
    for (size_t d = 0; d < dim; ++d) {
        runs.inner *= shape[d];
    }
    for (size_t d = dim + 1; d < shape.size(); ++d) {
        runs.outer *= shape[d];
    }
    return runs;
}

// Copies one run per outer index: `length` elements from src (runs `src_step`
// apart) to dst (runs `dst_step` apart).
template <typename T>
void copy_runs(const T* src, int64_t src_step, T* dst, int64_t dst_step, int64_t outer, int64_t length) {
    // concat gets here with a length of 0 when one side has no extent along the dimension; nothing
    // is read from that side's pointer.
    if (length <= 0) {
        return;
    }
    for (int64_t o = 0; o < outer; ++o) {
        // Source and destination runs must not overlap, as std::copy_n does not promise a correct
        // result for every overlap.
        std::copy_n(src + o * src_step, length, dst + o * dst_step);
    }
}

std::string vector_text(const std::vector<int64_t>& values) { return tensor_shape_to_string(values); }

} // namespace

// The rank check comes first because the extent of dim is read right after it. Bounds are taken by
// value and handed back resolved, so callers go on with the returned pair and not with the numbers
// they were given.
template <typename T>
std::pair<int64_t, int64_t> resolve_slice_bounds(const Tensor<T>& tensor, size_t dim, int64_t start, int64_t end) {
    const TensorShape& shape = tensor.shape();
    if (dim >= shape.size()) {
        tensor_throw_invalid_argument("Tensor slice dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(shape.size()) +
                                      ", input_shape=" + tensor_shape_to_string(shape));
    }
    const int64_t size = shape[dim];
    // With an extent of 5, a start of -2 becomes 3 and an end of -1 becomes 4. An end of 0 stays
    // 0, so a range up to the last element needs the extent itself as its end. A bound of -6
    // becomes -1 and is refused below.
    if (start < 0) {
        start += size;
    }
    if (end < 0) {
        end += size;
    }
    // Equal bounds pass, which makes an empty range legal, even at start = end = extent.
    if (start < 0 || start > size || end < 0 || end > size || start > end) {
        tensor_throw_invalid_argument("Tensor slice bounds out of range: dim=" + std::to_string(dim) +
                                      ", start=" + std::to_string(start) + ", end=" + std::to_string(end) +
                                      ", input_shape=" + tensor_shape_to_string(shape));
    }
    return {start, end};
}

template <typename T>
Tensor<T> slice(const Tensor<T>& tensor, size_t dim, int64_t start, int64_t end) {
    std::tie(start, end) = resolve_slice_bounds(tensor, dim, start, end);
    TensorShape shape = tensor.shape();
    // The full extent is kept before the next line overwrites it, because the source runs are
    // still spaced by it.
    const int64_t size = shape[dim];
    shape[dim]         = end - start;
    Tensor<T> result(shape);
    if (result.empty()) {
        return result;
    }
    const Runs runs      = runs_around(shape, dim);
    const int64_t length = (end - start) * runs.inner;
    // Taking [1, 3) of dimension 1 from [4, 3, 2] gives inner 4, outer 2 and length 8. Reading
    // starts at offset 4 and moves on by 12 per run, while writing moves on by 8, so the 16 result
    // elements are filled without gaps.
    copy_runs(tensor.values().data() + start * runs.inner, size * runs.inner, result.values().data(), length,
              runs.outer, length);
    return result;
}

template <typename T>
void slice_assign(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, const Tensor<T>& src) {
    if (dst == nullptr) {
        tensor_throw_invalid_argument("Tensor slice_assign requires non-null dst");
    }
    // The null check has to come before this line, which dereferences dst. The bounds are resolved
    // against the destination, as src covers only the range.
    std::tie(start, end) = resolve_slice_bounds(*dst, dim, start, end);
    const TensorShape& dst_shape = dst->shape();
    if (src.shape().size() != dst_shape.size()) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching rank: dst_shape=" +
                                      tensor_shape_to_string(dst_shape) +
                                      ", src_shape=" + tensor_shape_to_string(src.shape()));
    }
    TensorShape expected = dst_shape;
    expected[dim]        = end - start;
    // The comparison covers the whole shape, so src is never broadcast: an extent of 1 does not
    // stretch over a longer range.
    if (src.shape() != expected) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching source shape: dst_shape=" +
                                      tensor_shape_to_string(dst_shape) +
                                      ", src_shape=" + tensor_shape_to_string(src.shape()) +
                                      ", expected_src_shape=" + tensor_shape_to_string(expected));
    }
    if (src.empty()) {
        return;
    }
    const Runs runs      = runs_around(dst_shape, dim);
    const int64_t length = (end - start) * runs.inner;
    // When src is the destination itself, the shape check has already proved that the range spans
    // the full extent. The copy would change nothing, and its runs would overlap completely.
    if (&src == dst) {
        return; // the whole tensor onto itself
    }
    // This mirrors slice: the source runs are packed one after another, and the destination runs
    // are spaced by the full extent of dim, so elements between them keep their values.
    copy_runs(src.values().data(), length, dst->values().data() + start * runs.inner, dst_shape[dim] * runs.inner,
              runs.outer, length);
}

template <typename T>
Tensor<T> concat(const Tensor<T>& lhs, const Tensor<T>& rhs, size_t dim) {
    const TensorShape& a = lhs.shape();
    const TensorShape& b = rhs.shape();
    if (a.size() != b.size()) {
        tensor_throw_invalid_argument("Tensor concat requires same rank: lhs_dim=" + std::to_string(a.size()) +
                                      ", rhs_dim=" + std::to_string(b.size()) + ", lhs_shape=" +
                                      tensor_shape_to_string(a) + ", rhs_shape=" + tensor_shape_to_string(b));
    }
    if (dim >= a.size()) {
        tensor_throw_invalid_argument("Tensor concat dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(a.size()) +
                                      ", lhs_shape=" + tensor_shape_to_string(a));
    }
    // The dimension being joined is left out of the comparison, as it is the one place where the
    // extents may differ.
    for (size_t d = 0; d < a.size(); ++d) {
        if (d != dim && a[d] != b[d]) {
            tensor_throw_invalid_argument("Tensor concat requires matching non-concat dimensions: dim=" +
                                          std::to_string(dim) + ", lhs_shape=" + tensor_shape_to_string(a) +
                                          ", rhs_shape=" + tensor_shape_to_string(b));
        }
    }
    TensorShape shape = a;
    shape[dim]        = a[dim] + b[dim];
    Tensor<T> result(shape);
    // The result is empty only if both sides add nothing along dim or another extent is 0; one
    // empty side alone still goes on to the copies.
    if (result.empty()) {
        return result;
    }
    const Runs runs     = runs_around(shape, dim);
    const int64_t lhs_n = a[dim] * runs.inner;
    const int64_t rhs_n = b[dim] * runs.inner;
    const int64_t out_n = lhs_n + rhs_n;
    T* out              = result.values().data();
    // Each output run is a left run followed by a right run. Joining [2, 3] and [4, 3] along
    // dimension 0 gives lhs_n 2, rhs_n 4 and out_n 6: left runs land at 0, 6 and 12, right runs at
    // 2, 8 and 14.
    copy_runs(lhs.values().data(), lhs_n, out, out_n, runs.outer, lhs_n);
    copy_runs(rhs.values().data(), rhs_n, out + lhs_n, out_n, runs.outer, rhs_n);
    return result;
}

template <typename T>
std::vector<Tensor<T>> chunk(const Tensor<T>& tensor, int64_t chunks, size_t dim) {
    const TensorShape& shape = tensor.shape();
    if (chunks <= 0) {
        tensor_throw_invalid_argument("Tensor chunk requires chunks > 0: chunks=" + std::to_string(chunks) +
                                      ", tensor_shape=" + tensor_shape_to_string(shape));
    }
    if (dim >= shape.size()) {
        tensor_throw_invalid_argument("Tensor chunk dimension out of range: dim=" + std::to_string(dim) +
                                      ", rank=" + std::to_string(shape.size()) +
                                      ", tensor_shape=" + tensor_shape_to_string(shape));
    }
    const int64_t extent = shape[dim];
    std::vector<Tensor<T>> parts;
    // This must precede the division: an extent of 0 would pass the divisibility test with a chunk
    // size of 0 and produce that many empty parts.
    if (extent == 0) {
        return parts;
    }
    const int64_t chunk_size = extent / chunks;
    // Multiplying back finds any remainder, including more chunks than elements: 4 / 8 gives 0,
    // and 0 * 8 is not 4. An extent of 6 in 3 chunks gives ranges [0, 2), [2, 4) and [4, 6).
    if (chunk_size * chunks != extent) {
        tensor_throw_invalid_argument(
            "Tensor chunk requires the dimension size to be divisible by chunks: dim=" + std::to_string(dim) +
            ", dim_size=" + std::to_string(extent) + ", chunks=" + std::to_string(chunks) +
            ", tensor_shape=" + tensor_shape_to_string(shape));
    }
    parts.reserve(static_cast<size_t>(chunks));
    for (int64_t k = 0; k < chunks; ++k) {
        parts.push_back(slice(tensor, dim, k * chunk_size, (k + 1) * chunk_size));
    }
    return parts;
}

template <typename T>
Tensor<T> max_pool_2d(const Tensor<T>& tensor, const std::vector<int64_t>& kernel_size,
                      const std::vector<int64_t>& stride, const std::vector<int64_t>& padding) {
    const TensorShape& shape = tensor.shape();
    if (shape.size() < 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires input_dim >= 2: input_dim=" +
                                      std::to_string(shape.size()) + ", input_shape=" + tensor_shape_to_string(shape));
    }
    if (kernel_size.size() != 2 || stride.size() != 2 || padding.size() != 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    }
    // A stride of at least 1 is needed before the division below.
    for (size_t d = 0; d < 2; ++d) {
        if (kernel_size[d] < 1) {
            tensor_throw_invalid_argument("Tensor max_pool_2d kernel_size must be positive: kernel_size=" +
                                          vector_text(kernel_size));
        }
        if (stride[d] < 1) {
            tensor_throw_invalid_argument("Tensor max_pool_2d stride must be positive: stride=" + vector_text(stride));
        }
        if (padding[d] < 0) {
            tensor_throw_invalid_argument("Tensor max_pool_2d padding must be non-negative: padding=" +
                                          vector_text(padding));
        }
    }
    int64_t q[2];
    for (size_t d = 0; d < 2; ++d) {
        // This is the index of the last window. Extent 5, kernel 3, stride 2 and no padding give 2
        // / 2 = 1, so two outputs. Extent 2 with the same settings gives -1 / 2 = 0 and keeps one
        // output, whose window is cut off at the edge; with stride 1 it gives -1 and is refused.
        q[d] = (shape[d] + 2 * padding[d] - kernel_size[d]) / stride[d]; // truncates toward zero
    }
    if (q[0] < 0 || q[1] < 0) {
        tensor_throw_invalid_argument("max_pool_2d results in invalid output dimensions: " + std::to_string(q[0] + 1) +
                                      "x" + std::to_string(q[1] + 1));
    }
    TensorShape out_shape = shape;
    out_shape[0]          = q[0] + 1;
    out_shape[1]          = q[1] + 1;
    Tensor<T> result(out_shape);
    // Both pooled extents are at least 1 by now, so an empty result means that a higher dimension
    // has extent 0.
    if (result.empty()) {
        return result;
    }

    // Planes of dimensions 0 and 1; the coordinates above them pass through.
    const int64_t in_w = shape[0], in_h = shape[1];
    const int64_t out_w = out_shape[0], out_h = out_shape[1];
    // The plane count comes from the result because the input may have no elements, for instance
    // when padding alone makes room for a window.
    const int64_t planes = result.numel() / (out_w * out_h);
    const T* in          = tensor.values().data();
    T* out               = result.values().data();
    for (int64_t p = 0; p < planes; ++p) {
        const T* plane = in + p * in_w * in_h;
        for (int64_t oy = 0; oy < out_h; ++oy) {
            for (int64_t ox = 0; ox < out_w; ++ox) {
                // The flag is kept apart from the value, since a real maximum may be negative or
                // equal to the starting value. It is set before the comparison, so a window
                // holding only NaN counts as found and gives lowest().
                T best     = std::numeric_limits<T>::lowest();
                bool found = false;
                for (int64_t a = 0; a < kernel_size[0]; ++a) {
                    // Window positions are in input coordinates and may lie in the padding. With
                    // stride 2, padding 1 and kernel 3, output 0 covers -1, 0 and 1, and -1 is
                    // skipped here without being read.
                    const int64_t x = ox * stride[0] - padding[0] + a;
                    if (x < 0 || x >= in_w) {
                        continue;
                    }
                    for (int64_t b = 0; b < kernel_size[1]; ++b) {
                        const int64_t y = oy * stride[1] - padding[1] + b;
                        if (y < 0 || y >= in_h) {
                            continue;
                        }
                        found     = true;
                        const T v = plane[y * in_w + x];
                        // A comparison with NaN is false, which is how NaN is kept out of the
                        // maximum.
                        if (v > best) {
                            best = v;
                        }
                    }
                }
                out[(p * out_h + oy) * out_w + ox] = found ? best : T(0);
            }
        }
    }
    return result;
}

namespace {

// A tensor of the input's shape with out[i] = fn(in[i]), on the thread pool.
template <typename T, typename Fn>
Tensor<T> map_elements(const Tensor<T>& tensor, int64_t grain, Fn fn) {
    Tensor<T> result(tensor.shape());
    const T* in = tensor.values().data();
    T* out      = result.values().data();
    // Each index writes its own output element, so parts need no locking, but fn may run on
    // several threads at once and must not change shared state. fn is captured by reference, and
    // the pointers reach into tensors that must outlive the loop.
    tensor_for_each(result.numel(), [in, out, &fn](int64_t i) { out[i] = fn(in[i]); }, grain);
    return result;
}

} // namespace

template <typename T>
Tensor<T> round(const Tensor<T>& tensor) {
    // The std:: prefix matters here and in exp: within this namespace the bare name would find the
    // tensor overload.
    return map_elements(tensor, 65536, [](T x) { return static_cast<T>(std::round(x)); });
}

template <typename T>
Tensor<T> exp(const Tensor<T>& tensor) {
    return map_elements(tensor, 4096, [](T x) { return static_cast<T>(std::exp(static_cast<double>(x))); });
}

template <typename T>
Tensor<T> clamp(const Tensor<T>& tensor, const T& min_value, const T& max_value) {
    // A NaN bound passes this test, as the comparison is false. In the map below it then sets no
    // limit on its side, for the same reason.
    if (min_value > max_value) {
        tensor_throw_invalid_argument("Tensor clamp requires min_value <= max_value");
    }
    // The bounds are copied so that the mapped function holds values and not references to the
    // caller's objects.
    const T lo = min_value;
    const T hi = max_value;
    return map_elements(tensor, 65536, [lo, hi](T x) { return x < lo ? lo : (hi < x ? hi : x); });
}

// The template bodies are visible only in this source file, so other code links against these
// instantiations. A further element type needs a line here for each operation it uses, with a
// matching extern declaration in the header.
template std::pair<int64_t, int64_t> resolve_slice_bounds<float>(const Tensor<float>&, size_t, int64_t, int64_t);
template Tensor<float> slice<float>(const Tensor<float>&, size_t, int64_t, int64_t);
template void slice_assign<float>(Tensor<float>*, size_t, int64_t, int64_t, const Tensor<float>&);
template Tensor<float> concat<float>(const Tensor<float>&, const Tensor<float>&, size_t);
template std::vector<Tensor<float>> chunk<float>(const Tensor<float>&, int64_t, size_t);
template Tensor<float> max_pool_2d<float>(const Tensor<float>&, const std::vector<int64_t>&,
                                          const std::vector<int64_t>&, const std::vector<int64_t>&);
template Tensor<float> round<float>(const Tensor<float>&);
template Tensor<float> exp<float>(const Tensor<float>&);
template Tensor<float> clamp<float>(const Tensor<float>&, const float&, const float&);

} // namespace vx::ops
