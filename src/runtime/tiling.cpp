/*
 * Runs a function over a large tensor in overlapping tiles and blends the results into one output.
 * vx_tiling_plan_axis places the tiles of one axis and records how many elements each shares with
 * its neighbours; process_tiles_2d plans both axes, copies each tile out, calls the function and
 * adds the weighted result to the output. The blend never divides by a weight sum, so it relies on
 * the fade-out of one tile and the fade-in of the next adding up to 1. A failed check or an empty
 * tile result abandons the whole run and returns an empty tensor.
 */
#include "runtime/tiling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/callbacks.h"
#include "core/log.h"
#include "ggml.h"

namespace {

// Smootherstep 6a^5 - 15a^4 + 10a^3 of a position clamped to [0, 1].
float smootherstep(float a) {
    a = std::min(std::max(a, 0.0f), 1.0f);
    return a * a * a * (a * (6.0f * a - 15.0f) + 10.0f);
}

// Weight of position i of a tile of length n that shares `before` elements
// with its predecessor and `after` with its successor.
float edge_weight(int i, int n, int before, int after) {
    // Both ramps use the same fraction from opposite ends, and smootherstep(a) + smootherstep(1 -
    // a) = 1, so neighbours sum to 1. With 8 shared elements, the third gets 0.1035 from the later
    // tile and 0.8965 from the earlier one. A side with overlap 0 skips its branch, which keeps
    // full weight at the border and avoids a division by zero.
    float a = 1.0f;
    if (i < before) {
        a = (float)i / (float)before;
    }
    if (i >= n - after) {
        a = (float)(n - i) / (float)after;
    }
    return smootherstep(a);
}

// Step count candidate for c = floor or ceil of the ideal count.
int64_t step_candidate(double c, int64_t lo, int64_t hi) {
    // Capped before the cast, because converting an out-of-range double to an integer is
    // undefined.
    const int64_t ci = (int64_t)std::min(c, (double)std::numeric_limits<int32_t>::max());
    return lo < ci ? std::min(hi, ci) : lo + 1;
}

// Hands the condition back so that callers can chain checks with || and stop at the first failure.
bool check(bool condition, const char* text) {
    if (!condition) {
        LOG_ERROR("tiling precondition failed: %s", text);
    }
    return condition;
}

// v must not be negative, since % keeps its sign; tile starts and offsets are not.
int64_t wrap(int64_t v, int64_t n) { return v % n; }

} // namespace

// Places tiles at nearly even strides. Size 100, tile 32 and overlap 0.25 give reach 68 and an
// ideal of 2.83 steps, so n = 3 with starts 0, 22, 45, 68 and overlaps 10, 9, 9.
std::vector<vx_tiling_span> vx_tiling_plan_axis(int size, int tile, float overlap, bool circular) {
    if (tile >= size) {
        return {vx_tiling_span{0, 0, 0}};
    }
    const int64_t reach = circular ? size : size - tile;
    int64_t n           = 0;
    if (tile < 2) {
        n = reach;
    } else {
        const float ideal = (float)reach / ((1.0f - overlap) * (float)tile);
        // At least lo + 1 steps keep the stride at tile - 1 or less, so neighbours share an
        // element. At most hi steps keep the average stride at half a tile or more.
        const int64_t lo  = (reach - 1) / (tile - 1);
        const int64_t hi  = std::max<int64_t>(2 * reach / tile, 1);
        // An overlap of exactly 1 divides by zero; the infinite ideal then takes the densest plan.
        if (!std::isfinite(ideal) || ideal <= 0.0f) {
            n = std::isfinite(ideal) ? lo + 1 : std::max(hi, lo + 1);
        } else {
            const int64_t from_floor = step_candidate(std::floor((double)ideal), lo, hi);
            const int64_t from_ceil  = step_candidate(std::ceil((double)ideal), lo, hi);
            // Stride goes with 1 / n, so the candidates are compared by stride, not by count. An
            // ideal of 2.45 picks 3 over 2 when both are allowed (0.075 against 0.092 off); a tie
            // keeps the floor.
            const double target      = 1.0 / (double)ideal;
            const double d_floor     = std::fabs(1.0 / (double)from_floor - target);
            const double d_ceil      = std::fabs(1.0 / (double)from_ceil - target);
            n                        = d_ceil < d_floor ? from_ceil : from_floor;
        }
    }
    const int64_t count = circular ? n : n + 1;
    if (count <= 0 || n <= 0) {
        return {};
    }
    std::vector<vx_tiling_span> spans((size_t)count);
    for (int64_t i = 0; i < count; i++) {
        // Multiplying before dividing spreads the rounding over the axis. On a non-circular axis
        // the last start is exactly size - tile, so the last tile ends at the edge.
        spans[(size_t)i].start = (int)(i * reach / n);
    }
    for (int64_t i = 0; i < count; i++) {
        vx_tiling_span& s = spans[(size_t)i];
        if (i + 1 < count) {
            s.overlap_after = s.start + tile - spans[(size_t)i + 1].start;
        } else {
            // On a circular axis the last tile runs on into the first: size 100, tile 40 and
            // starts 0 to 80 in steps of 20 share 20 elements across the seam.
            s.overlap_after = circular ? s.start + tile - size : 0;
        }
        if (i > 0) {
            s.overlap_before = tile - (s.start - spans[(size_t)i - 1].start);
        } else {
            s.overlap_before = circular ? spans.back().start + tile - size : 0;
        }
    }
    return spans;
}

vx::Tensor<float> process_tiles_2d(const vx::Tensor<float>& input, int out_w, int out_h, int scale, int tile_w,
                                   int tile_h, float overlap, bool circular_x, bool circular_y, const TileFunction& fn,
                                   bool silent) {
    if (!check(input.dim() >= 4, "input.dim() >= 4") || out_w <= 0 || out_h <= 0) {
        return {};
    }
    const int64_t in_w = input.shape()[0];
    const int64_t in_h = input.shape()[1];
    if (!check((in_w / out_w == in_h / out_h) && (out_w / in_w == out_h / in_h),
               "((input_width / output_width) == (input_height / output_height)) && ((output_width / input_width) == "
               "(output_height / input_height))") ||
        !check((in_w / out_w == scale) || (out_w / in_w == scale),
               "((input_width / output_width) == scale) || ((output_width / input_width) == scale)")) {
        return {};
    }
    // Planning on the smaller side makes positions on the larger side exact multiples of scale: at
    // scale 8, a start of 16 becomes 128.
    const bool upscaling    = out_w > in_w;
    const int64_t plan_w    = upscaling ? in_w : out_w;
    const int64_t plan_h    = upscaling ? in_h : out_h;
    const int64_t in_mult   = upscaling ? 1 : scale;
    const int64_t out_mult  = upscaling ? scale : 1;
    const std::vector<vx_tiling_span> plan_x = vx_tiling_plan_axis((int)plan_w, tile_w, overlap, circular_x);
    const std::vector<vx_tiling_span> plan_y = vx_tiling_plan_axis((int)plan_h, tile_h, overlap, circular_y);

    const int64_t tile_plan_w = std::min<int64_t>(plan_w, tile_w);
    const int64_t tile_plan_h = std::min<int64_t>(plan_h, tile_h);
    const int64_t in_tile_w   = tile_plan_w * in_mult;
    const int64_t in_tile_h   = tile_plan_h * in_mult;
    const int64_t out_tile_w  = tile_plan_w * out_mult;
    const int64_t out_tile_h  = tile_plan_h * out_mult;

    const int total = (int)(plan_x.size() * plan_y.size());
    if (!silent) {
        LOG_VERBOSE("num tiles : %d, %d ", (int)plan_x.size(), (int)plan_y.size());
        LOG_VERBOSE("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }
    if (plan_x.empty() || plan_y.empty()) {
        return {};
    }

    // Dimensions above the first two are flattened into planes, so channels and batches are tiled
    // alike.
    const int64_t planes = input.numel() / (in_w * in_h);
    vx::TensorShape tile_shape = input.shape();
    tile_shape[0]              = in_tile_w;
    tile_shape[1]              = in_tile_h;
    vx::Tensor<float> output;
    // Allocation waits for the first result because only the function knows its plane count. The
    // blend accumulates into this tensor, so it must start at zero.
    bool allocated = false;
    int done       = 0;
    const float* src = input.values().data();

    for (const vx_tiling_span& sy : plan_y) {
        for (const vx_tiling_span& sx : plan_x) {
            const int64_t t0 = ggml_time_ms();
            vx::Tensor<float> tile(tile_shape);
            float* dst = tile.values().data();
            for (int64_t p = 0; p < planes; p++) {
                for (int64_t r = 0; r < in_tile_h; r++) {
                    // Wrapping matters on circular axes only; elsewhere a tile ends inside the
                    // input.
                    const int64_t row = wrap(sy.start * in_mult + r, in_h);
                    const float* src_row = src + (p * in_h + row) * in_w;
                    float* dst_row       = dst + (p * in_tile_h + r) * in_tile_w;
                    for (int64_t c = 0; c < in_tile_w; c++) {
                        dst_row[c] = src_row[wrap(sx.start * in_mult + c, in_w)];
                    }
                }
            }
            vx::Tensor<float> result = fn(tile);
            if (result.empty()) {
                return {};
            }
            if (!check(result.dim() >= 2, "tensor.dim() >= 2") ||
                !check(result.shape()[0] == out_tile_w && result.shape()[1] == out_tile_h,
                       "output_tile.shape()[0] == output_tile_width && output_tile.shape()[1] == output_tile_height")) {
                return {};
            }
            const int64_t out_planes = result.numel() / (out_tile_w * out_tile_h);
            if (!allocated) {
                vx::TensorShape shape = result.shape();
                shape[0]              = out_w;
                shape[1]              = out_h;
                output                = vx::Tensor<float>(shape);
                allocated             = true;
            }
            const int64_t x      = sx.start * out_mult;
            const int64_t y      = sy.start * out_mult;
            const int left       = (int)(sx.overlap_before * out_mult);
            const int right      = (int)(sx.overlap_after * out_mult);
            const int top        = (int)(sy.overlap_before * out_mult);
            const int bottom     = (int)(sy.overlap_after * out_mult);
            // The output was sized from the first result, so a later tile with another plane count
            // would index it wrongly.
            if (!check(output.numel() == out_planes * out_w * out_h, "output->numel() == plane_count * out_size") ||
                !check(x >= 0 && y >= 0, "x >= 0 && y >= 0") ||
                !check(x < out_w && out_tile_w <= out_w, "x < out_width && in_width <= out_width") ||
                !check(y < out_h && out_tile_h <= out_h, "y < out_height && in_height <= out_height") ||
                !check(left >= 0 && right >= 0, "overlap_left >= 0 && overlap_right >= 0") ||
                !check(top >= 0 && bottom >= 0, "overlap_top >= 0 && overlap_bottom >= 0")) {
                return {};
            }
            // The weight is the product of a column and a row factor, so the four tiles meeting at
            // a corner still sum to 1.
            std::vector<float> wx((size_t)out_tile_w);
            for (int64_t c = 0; c < out_tile_w; c++) {
                wx[(size_t)c] = edge_weight((int)c, (int)out_tile_w, left, right);
            }
            const float* res = result.values().data();
            float* out       = output.values().data();
            for (int64_t r = 0; r < out_tile_h; r++) {
                const float wy      = edge_weight((int)r, (int)out_tile_h, top, bottom);
                const int64_t row   = wrap(y + r, out_h);
                for (int64_t p = 0; p < out_planes; p++) {
                    const float* res_row = res + (p * out_tile_h + r) * out_tile_w;
                    float* out_row       = out + (p * out_h + row) * out_w;
                    // A tile that stays within the row is added without a modulo per element; one
                    // that crosses the seam wraps each column.
                    if (x + out_tile_w <= out_w) {
                        for (int64_t c = 0; c < out_tile_w; c++) {
                            out_row[x + c] = std::fma(wy * wx[(size_t)c], res_row[c], out_row[x + c]);
                        }
                    } else {
                        for (int64_t c = 0; c < out_tile_w; c++) {
                            float& o = out_row[wrap(x + c, out_w)];
                            o        = std::fma(wy * wx[(size_t)c], res_row[c], o);
                        }
                    }
                }
            }
            done++;
            if (!silent) {
                pretty_progress(done, total, (float)(ggml_time_ms() - t0) / 1000.0f);
            }
        }
    }
    return output;
}
