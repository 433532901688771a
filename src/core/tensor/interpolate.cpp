/*
 * Resizes tensors by three routes that share one entry point, interpolate(), which checks the
 * arguments and then picks the route from the mode and the shapes. The nearest route builds a
 * source index table per dimension and copies elements, and the reduction route folds a window of
 * source cells into each output cell. The filter route turns each axis into lists of weighted
 * source indices, regroups the column lists into segments, and sums them row by row in parallel.
 * The routes share no mutable state, and the lists are complete before the parallel loop reads
 * them.
 */
#include "core/tensor/interpolate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/parallel.h"

namespace vx::ops {

namespace {

constexpr double kPi = 3.141592653589793;

int mode_number(InterpolateMode mode) { return static_cast<int>(mode); }

// A range test on the enumerator numbers: it holds as long as the filter modes stay contiguous
// from Bilinear to Lanczos.
bool is_2d_filter(InterpolateMode mode) {
    const int m = mode_number(mode);
    return m >= mode_number(InterpolateMode::Bilinear) && m <= mode_number(InterpolateMode::Lanczos);
}

std::string shapes_text(const TensorShape& input, const TensorShape& output) {
    return "input_shape=" + tensor_shape_to_string(input) + ", output_shape=" + tensor_shape_to_string(output);
}

double sinc(double t) {
    // The limit of sin(x) / x at zero, where the division would give NaN.
    if (std::fabs(t) < 1e-12) {
        return 1.0;
    }
    const double x = kPi * t;
    return std::sin(x) / x;
}

// x is a distance, so it must not be negative; the caller has already divided it by the filter's
// stretch factor. Bicubic at 0.5 gives 0.59375 and at 1.5 gives -0.09375, so the four taps around
// a midpoint sum to 1.
double filter_weight(InterpolateMode mode, double x) {
    switch (mode) {
    case InterpolateMode::Bilinear:
        return x < 1.0 ? 1.0 - x : 0.0;
    case InterpolateMode::Bicubic:
        if (x <= 1.0) {
            return std::fma(x * std::fma(x, 1.25, -2.25), x, 1.0);
        }
        if (x < 2.0) {
            return std::fma(std::fma(std::fma(x, -0.75, 3.75), x, -6.0), x, 3.0);
        }
        return 0.0;
    default: // Lanczos
        return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    }
}

// Source index per output coordinate, one table per dimension.
std::vector<std::vector<int64_t>> nearest_tables(const TensorShape& in, const TensorShape& out, InterpolateMode mode) {
    std::vector<std::vector<int64_t>> tables(in.size());
    for (size_t d = 0; d < in.size(); ++d) {
        std::vector<int64_t>& table = tables[d];
        table.resize(static_cast<size_t>(out[d]));
        const double ratio = static_cast<double>(in[d]) / static_cast<double>(out[d]);
        for (int64_t c = 0; c < out[d]; ++c) {
            int64_t src;
            if (mode == InterpolateMode::NearestExact) {
                // Maps the output pixel's centre into source coordinates and rounds to the nearest
                // index. Going from 5 to 2 the ratio is 2.5, so outputs 0 and 1 take sources 1 and
                // 3, where Nearest takes 0 and 2. The clamp keeps rounding at the edges inside the
                // source.
                const double centre = std::floor(std::fma(static_cast<double>(c) + 0.5, ratio, -0.5) + 0.5);
                src                 = static_cast<int64_t>(std::clamp(centre, 0.0, static_cast<double>(in[d] - 1)));
            } else {
                // Pure integer arithmetic, so there is no rounding error; c < out[d] keeps the
                // result below in[d].
                src = (c * in[d]) / out[d];
            }
            table[static_cast<size_t>(c)] = src;
        }
    }
    return tables;
}

// Handles one output row at a time: dimensions 1 and up fix a base offset in the source, and the
// table of dimension 0 supplies the rest. Any mode other than NearestExact gets the plain integer
// rule, which is how Max, Min and Average behave when nothing shrinks.
template <typename T>
void nearest_rule(const Tensor<T>& input, Tensor<T>& result, InterpolateMode mode) {
    const TensorShape& in  = input.shape();
    const TensorShape& out = result.shape();
    const size_t rank      = in.size();
    const auto tables      = nearest_tables(in, out, mode);
    const auto strides     = tensor_contiguous_strides(in);
    const std::vector<int64_t>& xs = tables[0];
    const T* src           = input.values().data();
    T* dst                 = result.values().data();
    // Needs out[0] to be at least 1, which interpolate() has checked for every extent.
    const int64_t rows     = result.numel() / out[0];
    std::vector<int64_t> coord(rank, 0); // coordinates of the row, dimensions 1 and up
    for (int64_t r = 0; r < rows; ++r) {
        int64_t base = 0;
        for (size_t d = 1; d < rank; ++d) {
            base += tables[d][static_cast<size_t>(coord[d])] * strides[d];
        }
        T* row = dst + r * out[0];
        for (int64_t x = 0; x < out[0]; ++x) {
            row[x] = src[base + xs[static_cast<size_t>(x)]];
        }
        // Advances the row coordinates with dimension 1 fastest, matching the order in which r
        // walks the output.
        for (size_t d = 1; d < rank; ++d) {
            if (++coord[d] < out[d]) {
                break;
            }
            coord[d] = 0;
        }
    }
}

// Visits every cell of an N-dimensional window for each output element. The windows are the
// product of per-dimension ranges computed up front, and a running flat offset avoids recomputing
// the source position from coordinates at each step.
template <typename T>
void reduction_rule(const Tensor<T>& input, Tensor<T>& result, InterpolateMode mode) {
    const TensorShape& in  = input.shape();
    const TensorShape& out = result.shape();
    const size_t rank      = in.size();
    // Window [start, end) of every output coordinate, per dimension.
    std::vector<std::vector<int64_t>> starts(rank), ends(rank);
    for (size_t d = 0; d < rank; ++d) {
        for (int64_t c = 0; c < out[d]; ++c) {
            // The start rounds down and the end rounds up, so neighbouring windows may overlap and
            // none is empty. From 5 to 2 the windows are [0, 3) and [2, 5), both holding cell 2.
            // In a dimension that grows, a window can still span two cells: from 2 to 3, output 1
            // covers [0, 2).
            starts[d].push_back((c * in[d]) / out[d]);
            ends[d].push_back(std::min(in[d], (out[d] + in[d] + in[d] * c - 1) / out[d]));
        }
    }
    const auto strides = tensor_contiguous_strides(in);
    const T* src       = input.values().data();
    T* dst             = result.values().data();
    // The neutral start value of each rule, which the first ordinary cell replaces or adds to. A
    // NaN compares false, so Max and Min pass over it, while Average carries it into the sum.
    const T initial    = mode == InterpolateMode::Max   ? std::numeric_limits<T>::lowest()
                         : mode == InterpolateMode::Min ? std::numeric_limits<T>::max()
                                                        : T(0);
    std::vector<int64_t> coord(rank, 0);
    std::vector<int64_t> lo(rank), hi(rank), pos(rank);
    for (int64_t i = 0; i < result.numel(); ++i) {
        int64_t box    = 1;
        int64_t offset = 0;
        for (size_t d = 0; d < rank; ++d) {
            lo[d]  = starts[d][static_cast<size_t>(coord[d])];
            hi[d]  = ends[d][static_cast<size_t>(coord[d])];
            pos[d] = lo[d];
            box *= hi[d] - lo[d];
            offset += lo[d] * strides[d];
        }
        T acc     = initial;
        bool done = false;
        // Odometer over the window box, the last dimension fastest.
        while (!done) {
            const T v = src[offset];
            if (mode == InterpolateMode::Max) {
                if (v > acc) {
                    acc = v;
                }
            } else if (mode == InterpolateMode::Min) {
                if (v < acc) {
                    acc = v;
                }
            } else {
                acc += v;
            }
            // Looks for the last dimension that still has room and steps it by its stride. A
            // dimension at its end is rewound, taking back the offset it had gained, before the
            // carry moves to the one before. Running out of dimensions means the whole box has
            // been seen.
            size_t d = rank;
            while (true) {
                if (d == 0) {
                    done = true;
                    break;
                }
                --d;
                if (pos[d] + 1 < hi[d]) {
                    ++pos[d];
                    offset += strides[d];
                    break;
                }
                offset -= (pos[d] - lo[d]) * strides[d];
                pos[d] = lo[d];
            }
        }
        const T volume = static_cast<T>(box);
        dst[i] = mode == InterpolateMode::Average ? acc / volume : acc;
        // Here dimension 0 is fastest, because i is a flat index into the output. The order inside
        // the window does not have to match it.
        for (size_t d = 0; d < rank; ++d) {
            if (++coord[d] < out[d]) {
                break;
            }
            coord[d] = 0;
        }
    }
}

// Column contributors regrouped for the row loop: consecutive output columns
// with the same tap count form a segment whose taps are stored tap-major, so
// the columns of a segment advance together (independent accumulators) while
// each column still takes its taps in list order.
struct ColumnSegment {
    // First output column of the segment; its len columns sit side by side from here in the
    // accumulator row.
    int64_t x0   = 0;
    int64_t len  = 0;
    int64_t taps = 0;
    std::vector<int64_t> index; // [tap * len + column]
    std::vector<double> weight;
};

// a[i] += (wx[i] * line[ix[i]]) * wy with one rounding for the multiply-add.
// On x86-64 a fused-multiply-add build is picked at run time when the CPU has
// it; both builds give the same bits, the portable one calls the library fma.
// The resolver runs while the program is loaded, before the thread
// sanitizer's runtime exists: thread-sanitizer builds keep the portable one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
void accumulate_tap(double* a, const int64_t* ix, const double* wx, const float* line, double wy, int64_t len) {
    // Each i updates only its own accumulator, so the columns do not depend on each other. The
    // order of taps for a column is set by the caller's loop over k.
    for (int64_t i = 0; i < len; ++i) {
        a[i] = std::fma(wx[i] * static_cast<double>(line[ix[i]]), wy, a[i]);
    }
}

// Cuts the columns into maximal runs of equal tap count, in order and without gaps. Counts 3, 3,
// 4, 4, 3 give three segments starting at 0, 2 and 4; the last column is not merged with the first
// two, since a segment must be contiguous.
std::vector<ColumnSegment> column_segments(const std::vector<InterpolateContributors>& cols) {
    std::vector<ColumnSegment> segments;
    const int64_t n = static_cast<int64_t>(cols.size());
    int64_t x       = 0;
    while (x < n) {
        const size_t taps = cols[static_cast<size_t>(x)].size();
        int64_t end       = x + 1;
        while (end < n && cols[static_cast<size_t>(end)].size() == taps) {
            ++end;
        }
        ColumnSegment seg;
        seg.x0   = x;
        seg.len  = end - x;
        seg.taps = static_cast<int64_t>(taps);
        seg.index.resize(taps * static_cast<size_t>(seg.len));
        seg.weight.resize(seg.index.size());
        for (int64_t i = 0; i < seg.len; ++i) {
            const InterpolateContributors& list = cols[static_cast<size_t>(x + i)];
            for (size_t k = 0; k < taps; ++k) {
                // Transposes the lists: with len 2, tap 1 of column 0 lands at position 2,
                // directly after tap 0 of both columns.
                seg.index[k * static_cast<size_t>(seg.len) + static_cast<size_t>(i)]  = list[k].first;
                seg.weight[k * static_cast<size_t>(seg.len) + static_cast<size_t>(i)] = list[k].second;
            }
        }
        segments.push_back(std::move(seg));
        x = end;
    }
    return segments;
}

} // namespace

// For 4 to 2 with antialiased Bilinear, scale and f are 2 and output 0 has its centre at 0.5.
// Sources -1 to 2 get weights 0.25, 0.75, 0.75 and 0.25, which are divided by their sum 2. Source
// -1 is clamped to 0, so index 0 appears twice, with 0.125 and 0.375. Without antialiasing only
// sources 0 and 1 remain, with 0.5 each.
std::vector<InterpolateContributors> make_interpolate_contributors(int64_t input_size, int64_t output_size,
                                                                   InterpolateMode mode, bool antialias) {
    std::vector<InterpolateContributors> lists;
    if (output_size <= 0) {
        return lists;
    }
    const double scale = static_cast<double>(input_size) / static_cast<double>(output_size);
    // The filter is stretched only when shrinking, so that it covers all the source pixels under
    // an output pixel. When enlarging, antialias leaves its width alone.
    const double f     = antialias && scale > 1.0 ? scale : 1.0;
    double support;
    switch (mode) {
    case InterpolateMode::Bilinear:
        support = f;
        break;
    case InterpolateMode::Bicubic:
        support = 2.0 * f;
        break;
    case InterpolateMode::Lanczos:
        support = 3.0 * f;
        break;
    default:
        tensor_throw_invalid_argument("Unsupported 2D filter interpolate mode: mode=" +
                                      std::to_string(mode_number(mode)));
    }
    if (input_size <= 0) {
        // Nothing to draw from; the callers refuse such inputs before asking.
        tensor_throw_invalid_argument("Tensor interpolate input size must be positive: input_size=" +
                                      std::to_string(input_size) + ", output_size=" + std::to_string(output_size));
    }
    // Unstretched Bilinear and Bicubic weights already sum to 1 apart from rounding. Lanczos
    // weights and stretched filters do not in general.
    const bool normalise = mode == InterpolateMode::Lanczos || antialias;
    const int64_t last   = input_size - 1;
    lists.resize(static_cast<size_t>(output_size));
    for (int64_t i = 0; i < output_size; ++i) {
        InterpolateContributors& list = lists[static_cast<size_t>(i)];
        const double centre           = std::fma(static_cast<double>(i) + 0.5, scale, -0.5);
        const int64_t first_j         = static_cast<int64_t>(std::ceil(centre - support));
        const int64_t last_j          = static_cast<int64_t>(std::floor(centre + support));
        double sum                    = 0.0;
        for (int64_t j = first_j; j <= last_j; ++j) {
            const double x = std::fabs(centre - static_cast<double>(j)) / f;
            const double w = filter_weight(mode, x);
            // Zero weights are left out of the list, so tap counts can differ between outputs.
            // When a Bilinear centre falls exactly on a source pixel, only that one tap is left.
            if (w == 0.0) {
                continue;
            }
            // Taps beyond the border repeat the edge pixel. The weight is computed from the
            // unclamped j, and repeated indices stay as separate entries that add up.
            list.emplace_back(std::clamp<int64_t>(j, 0, last), w);
            sum += w;
        }
        // Skips the division when the weights nearly cancel, since it would blow them up.
        if (normalise && std::fabs(sum) > 1e-12) {
            for (auto& entry : list) {
                entry.second /= sum;
            }
        }
        // Gives an output whose weights were all zero the nearest source pixel, so that no list is
        // empty.
        if (list.empty()) {
            const int64_t nearest = static_cast<int64_t>(std::floor(centre + 0.5));
            list.emplace_back(std::clamp<int64_t>(nearest, 0, last), 1.0);
        }
    }
    return lists;
}

// Callable without going through interpolate(), so it makes its own rank and shape checks. The two
// axes have separate weight lists, yet there is no intermediate image: each output row sums its
// row taps times its column taps directly.
template <typename T>
Tensor<T> interpolate_2d_filter(const Tensor<T>& input, const std::vector<int64_t>& output_shape,
                                InterpolateMode mode, bool antialias) {
    const TensorShape& in_shape = input.shape();
    if (in_shape.size() < 2) {
        tensor_throw_invalid_argument("2D filter interpolate requires rank >= 2: " +
                                      shapes_text(in_shape, output_shape));
    }
    // True when the ranks match and every dimension from 2 up is unchanged; the loop ends at the
    // first difference.
    bool carried = output_shape.size() == in_shape.size();
    for (size_t d = 2; carried && d < in_shape.size(); ++d) {
        carried = output_shape[d] == in_shape[d];
    }
    if (!carried) {
        tensor_throw_invalid_argument("2D filter interpolate only supports resizing dimensions 0 and 1: " +
                                      shapes_text(in_shape, output_shape));
    }
    Tensor<T> result(output_shape);
    // Comes before the divisions by w_out and h_out below, which a zero extent would break.
    if (result.empty()) {
        return result;
    }
    const int64_t w_in = in_shape[0], h_in = in_shape[1];
    const int64_t w_out = output_shape[0], h_out = output_shape[1];
    if (w_in < 1 || h_in < 1) {
        tensor_throw_invalid_argument("Tensor interpolate input shape must be positive: " +
                                      shapes_text(in_shape, output_shape));
    }
    // Built once for all planes and only read inside the parallel loop.
    const std::vector<InterpolateContributors> cols = make_interpolate_contributors(w_in, w_out, mode, antialias);
    const std::vector<InterpolateContributors> rows = make_interpolate_contributors(h_in, h_out, mode, antialias);
    const std::vector<ColumnSegment> segments       = column_segments(cols);

    // The product of all dimensions from 2 up, which are treated as one stack of images.
    const int64_t planes = input.numel() / (w_in * h_in);
    const T* src         = input.values().data();
    T* dst               = result.values().data();
    // Counted in rows, so that the work per grain depends little on the width: a width of 512
    // gives 32 rows. Widths above 16384 would divide to 0 and are held at 1.
    const int64_t grain  = std::max<int64_t>(1, 16384 / w_out);
    // One flat index runs over the rows of all planes: with h_out 3, r = 7 is row 1 of plane 2.
    // Each r writes only its own output row, and the accumulators belong to the call, so ranges
    // can run at the same time.
    parallel_for(0, h_out * planes, grain, [&](int64_t begin, int64_t end) {
        std::vector<double> acc(static_cast<size_t>(w_out));
        for (int64_t r = begin; r < end; ++r) {
            const int64_t y = r % h_out;
            const int64_t p = r / h_out;
            const T* plane  = src + p * w_in * h_in;
            std::fill(acc.begin(), acc.end(), 0.0);
            for (const auto& [iy, wy] : rows[static_cast<size_t>(y)]) {
                const T* line = plane + iy * w_in;
                for (const ColumnSegment& seg : segments) {
                    double* a = acc.data() + seg.x0;
                    for (int64_t k = 0; k < seg.taps; ++k) {
                        accumulate_tap(a, seg.index.data() + k * seg.len, seg.weight.data() + k * seg.len, line, wy,
                                       seg.len);
                    }
                }
            }
            T* out = dst + r * w_out;
            for (int64_t x = 0; x < w_out; ++x) {
                // Sums stay in double until this single conversion. Nothing is clamped, so the
                // negative lobes of Bicubic and Lanczos can push a value outside the input's
                // range.
                out[x] = static_cast<T>(acc[static_cast<size_t>(x)]);
            }
        }
    });
    return result;
}

// The order of the checks matters: a bad mode, a misplaced antialias or align_corners raises even
// when the shapes are equal. Equal shapes then return before the extents are looked at, so an
// empty tensor may be resized to its own shape.
template <typename T>
Tensor<T> interpolate(const Tensor<T>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                      bool align_corners, bool antialias) {
    const int m = mode_number(mode);
    // A mode may arrive as a converted integer, so its number is checked before anything relies on
    // it.
    if (m < 0 || m > mode_number(InterpolateMode::Lanczos)) {
        tensor_throw_invalid_argument("Unsupported interpolate mode: mode=" + std::to_string(m));
    }
    if (antialias && !is_2d_filter(mode)) {
        tensor_throw_invalid_argument("Tensor interpolate antialias requires a 2D filter mode: mode=" +
                                      std::to_string(m));
    }
    const TensorShape& in_shape = input.shape();
    if (align_corners) {
        tensor_throw_invalid_argument("align_corners is not supported for tensor interpolate: " +
                                      shapes_text(in_shape, output_shape));
    }
    if (output_shape == in_shape) {
        return input;
    }
    if (output_shape.size() != in_shape.size()) {
        tensor_throw_invalid_argument("Tensor interpolate requires matching rank: input_dim=" +
                                      std::to_string(in_shape.size()) +
                                      ", output_dim=" + std::to_string(output_shape.size()) + ", " +
                                      shapes_text(in_shape, output_shape));
    }
    for (size_t d = 0; d < in_shape.size(); ++d) {
        if (output_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate output shape must be positive: " +
                                          shapes_text(in_shape, output_shape));
        }
        if (in_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate input shape must be positive: " +
                                          shapes_text(in_shape, output_shape));
        }
    }
    if (is_2d_filter(mode)) {
        return interpolate_2d_filter(input, output_shape, mode, antialias);
    }
    // output_shape is moved from here on; later code has to read the extents from result.shape().
    Tensor<T> result(std::move(output_shape));
    bool shrinks = false;
    for (size_t d = 0; d < in_shape.size(); ++d) {
        shrinks = shrinks || in_shape[d] > result.shape()[d];
    }
    // One shrinking dimension is enough to reduce over all of them, including those that grow.
    const bool reduces =
        shrinks && (mode == InterpolateMode::Max || mode == InterpolateMode::Min || mode == InterpolateMode::Average);
    if (reduces) {
        reduction_rule(input, result, mode);
    } else {
        nearest_rule(input, result, mode);
    }
    return result;
}

// The template bodies are visible only here, so another element type needs its own instantiation,
// matched by an extern declaration in the header.
template Tensor<float> interpolate<float>(const Tensor<float>&, std::vector<int64_t>, InterpolateMode, bool, bool);
template Tensor<float> interpolate_2d_filter<float>(const Tensor<float>&, const std::vector<int64_t>&,
                                                    InterpolateMode, bool);

} // namespace vx::ops
