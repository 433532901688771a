// Figures of the CPU kernels with 8 threads, each the median of several graph
// computations through a scheduler (so plans persist and runs may fuse):
// - int8 linear, M = 256 rows, K = N = 4096: GOPS (2*M*N*K per second) next to
//   ggml_mul_mat with q8_0 weights on the same shape, and their ratio;
// - 4-bit linear (per-channel scales and codebook) on the same shape;
// - rotary embedding and modulation on [128, 24, 4096] against the chains of
//   plain nodes they replace, and the fused RMS_NORM -> MUL -> rope run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/cpu/isa.h"
#include "core/graph/ggml_extensions.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;

ggml_backend_t cpu_backend() { return vx_bench::cpu_backend(kThreads); }

// One graph: built by `build`, its leaves filled with random data of their
// type, computed through a scheduler; returns the median milliseconds.
double time_graph(const std::function<ggml_tensor*(ggml_context*)>& build, int runs = 9) {
    // The third argument (no_alloc) keeps tensor data out of this context: it holds only the
    // headers of up to 256 tensors and one graph. Data pointers stay null until the scheduler
    // allocates the graph.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true});
    ggml_tensor*  out = build(ctx);
    // -1 stands for failure on every path of this function, as a measured time cannot be negative.
    if (out == nullptr) {
        std::printf("  (graph could not be built)\n");
        ggml_free(ctx);
        return -1.0;
    }
    // An output keeps its memory to the end of the computation; the allocator does not hand it to
    // a later node.
    ggml_set_output(out);
    // The flags have to be set before the scheduler allocates, since the allocator reads them to
    // place inputs and to protect outputs.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->op == GGML_OP_NONE) {
            ggml_set_input(t); // leaves are inputs: the scheduler places them on the CPU
        }
    }
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);

    ggml_backend_t       backend = cpu_backend();
    // One back-end, default buffer types, room for 256 graph nodes, no parallel copies. ggml
    // requires the last back-end of the list to be the CPU, which the only entry here satisfies.
    ggml_backend_sched_t sched   = ggml_backend_sched_new(&backend, nullptr, 1, 256, false, true);
    // Allocation comes before filling, because the leaves have no memory to write to until this
    // call has succeeded.
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        std::printf("  (allocation failed)\n");
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
        return -1.0;
    }
    // The seed is fixed and the tensors are visited in creation order, so two graphs that create
    // the same leaves in the same order get the same contents. The custom and plain rope graphs
    // both create x, then pe.
    std::mt19937 rng(7);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // Results are computed, and a view shares the memory of its source, so neither is filled.
        // A leaf the graph never reaches has no data either, such as the `shape` tensor of
        // rope_plain, which only lends its dimensions to ggml_repeat.
        if (t->op != GGML_OP_NONE || t->data == nullptr || t->view_src != nullptr) {
            continue;
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (size_t i = 0; i < bytes.size() / 4; ++i) {
                const float v = d(rng);
                std::memcpy(bytes.data() + 4 * i, &v, 4);
            }
        } else if (t->type == GGML_TYPE_Q8_0 || t->type == GGML_TYPE_Q4_0) {
            // Blocks of these types mix scales with packed integers, so random floats are
            // quantised row by row; raw random bytes would give arbitrary scales, infinities and
            // NaN among them.
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            std::vector<float>                    values(ggml_nelements(t));
            for (float& v : values) {
                v = d(rng);
            }
            ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        } else {
            // Integer data, and F8 scales kept in a sane range (exponent field 4..10).
            std::uniform_int_distribution<int> d(0, 255);
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(d(rng));
                if (t->type == GGML_TYPE_F8_E4M3) {
                    // Builds a positive E4M3 number: the sign bit stays 0, the exponent field is 4
                    // + b % 7 and the low three bits of b remain as mantissa. b = 200 gives 200 %
                    // 7 = 4, field 8, mantissa 0, so byte 64, which is 2.0. The results span 0.125
                    // to 15, without zeros or NaN.
                    b = static_cast<uint8_t>(((4 + b % 7) << 3) | (b & 7));
                }
            }
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    std::vector<double> ms;
    // The first two computations are warm-up and are not recorded: with the default of 9 runs the
    // graph is computed 11 times. All of them use the same scheduler and allocation.
    for (int i = 0; i < runs + 2; ++i) {
        const auto        start  = Clock::now();
        // This call waits for the computation to end, so the clock covers the whole graph.
        const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
        const double      t      = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status != GGML_STATUS_SUCCESS) {
            std::printf("  (compute failed: %d)\n", int(status));
            // Times gathered so far are replaced by a single -1, which the median below then
            // returns, and the cleanup still runs.
            ms.assign(1, -1.0);
            break;
        }
        if (i >= 2) {
            ms.push_back(t);
        }
    }
    std::sort(ms.begin(), ms.end());
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    // The middle of the sorted times: index 4 of 9. With an even count it would be the upper of
    // the two middle values.
    return ms[ms.size() / 2];
}

// A weight of a quantised type (filled by quantising random values).
ggml_tensor* quantized_weight(ggml_context* ctx, ggml_type type, int64_t k, int64_t n) {
    // time_graph quantises only Q8_0 and Q4_0 leaves; a further type used here needs its own case
    // there, or it is filled with raw bytes.
    return ggml_new_tensor_2d(ctx, type, k, n);
}

// Rows of k bytes needed for a packed input: the row count rounded up to a multiple of 4, plus
// enough rows for 4 bytes per original row. 256 rows of 4096 give 256 + 1023 / 4096 + 1 = 257; 5
// rows of 8 give 8 + 19 / 8 + 1 = 11, the last 3 holding 20 bytes.
int64_t packed_rows(int64_t rows, int64_t k) {
    return (rows + 3) / 4 * 4 + (4 * rows - 1) / k + 1;
}

// ---- linear layers -----------------------------------------------------------------------

constexpr int64_t M = 256, K = 4096, N = 4096;

// Valid only for graphs of the M, N, K above: 2 * 256 * 4096 * 4096 is about 8.59e9 operations, so
// 10 ms gives about 859 GOPS.
double gops(double ms) {
    return 2.0 * double(M) * double(N) * double(K) / (ms * 1e-3) / 1e9;
}

ggml_tensor* i8_linear(ggml_context* ctx, int32_t group, bool prequantized) {
    ggml_tensor*   weight = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, K, N);
    ggml_tensor*   input  = prequantized ? ggml_new_tensor_2d(ctx, GGML_TYPE_I8, K, packed_rows(M, K))
                                         : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    ggml_tensor*   srcs[] = {weight, input};
    // M goes in as an attribute because a packed input has 257 rows, so its shape does not give
    // the row count of the product.
    VXI8Attributes a      = {M, 1, 1, group, prequantized ? uint32_t(VX_I8_INPUT_QUANTIZED) : 0u};
    return ggml_ext_op_create(ctx, vx_ggml_i8_op(), srcs, 2, &a);
}

// Builds the 4-bit product either on a packed leaf, which times the product alone, or on the
// output of a convrot node, whose work then counts in the measured time.
ggml_tensor* w4_linear(ggml_context* ctx, int32_t kind, bool quantize_in_graph) {
    ggml_tensor* input;
    if (quantize_in_graph) {
        ggml_tensor*        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
        VXConvrotAttributes c = {64};
        input                 = ggml_ext_op_create(ctx, vx_ggml_convrot_op(), &x, 1, &c);
    } else {
        input = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, K, packed_rows(M, K));
    }
    // Two 4-bit weights share a byte, hence K / 2 bytes per weight row. The third source depends
    // on the kind: a table of 16 floats, one per 4-bit value, or one scale for each of the N
    // outputs.
    ggml_tensor* srcs[5] = {ggml_new_tensor_2d(ctx, GGML_TYPE_I8, K / 2, N), input,
                            ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kind == VX_W4_CODEBOOK ? 16 : N)};
    int          n_srcs  = 3;
    if (kind == VX_W4_CODEBOOK) {
        // The codebook form takes five sources instead of three; the order in the array matters.
        // The F8 tensor has one scale per 16 weights of a row, 256 for K = 4096.
        srcs[n_srcs++] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        srcs[n_srcs++] = ggml_new_tensor_2d(ctx, GGML_TYPE_F8_E4M3, K / 16, N);
    }
    VXW4Attributes a = {M, 1, 1, kind, 0};
    return ggml_ext_op_create(ctx, vx_ggml_w4_op(), srcs, n_srcs, &a);
}

// ---- rotary embedding and modulation on [128, 24, 4096] ----------------------------------

constexpr int64_t D = 128, H = 24, L = 4096, R = D / 2;

ggml_tensor* rope_custom(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    VXRopeAttributes a      = {interleaved ? 1 : 0};
    ggml_tensor*     srcs[] = {x, pe};
    return ggml_ext_op_create(ctx, vx_ggml_rope_op(), srcs, 2, &a);
}

// The chain of plain nodes a back-end without the rotary kernel computes
// (x [D, H, L, 1], pe [2, 2, R, L]; result [D, L, H]).
ggml_tensor* rope_plain(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    // The copy makes the permuted data contiguous, which the reshape and the byte offsets of the
    // views below rely on.
    ggml_tensor* xp = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [D, L, H, 1]
    if (interleaved) {
        // Neighbouring values 2i and 2i + 1 form a pair. Moving the pair axis to the end puts all
        // even values before all odd ones, so two views separate them.
        ggml_tensor* pairs = ggml_reshape_4d(ctx, xp, 2, D / 2, L, H);
        pairs              = ggml_cont(ctx, ggml_permute(ctx, pairs, 3, 0, 1, 2)); // [D/2, L, H, 2]
        ggml_tensor* even  = ggml_view_3d(ctx, pairs, D / 2, L, H, pairs->nb[1], pairs->nb[2], 0);
        ggml_tensor* odd   = ggml_view_3d(ctx, pairs, D / 2, L, H, pairs->nb[1], pairs->nb[2], pairs->nb[3]);
        ggml_tensor* shape = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, D / 2, L, H);
        // Each value is doubled along the first axis, to be multiplied by both output components
        // of its rotation at once.
        even               = ggml_repeat(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, even), 1, D / 2, L, H), shape);
        odd                = ggml_repeat(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, odd), 1, D / 2, L, H), shape);
        ggml_tensor* pp    = ggml_cont(ctx, ggml_permute(ctx, pe, 3, 0, 1, 2)); // [2 (b), R, L, 2 (a)]
        ggml_tensor* pe0   = ggml_view_3d(ctx, pp, 2, R, L, pp->nb[1], pp->nb[2], 0);
        ggml_tensor* pe1   = ggml_view_3d(ctx, pp, 2, R, L, pp->nb[1], pp->nb[2], pp->nb[3]);
        // For each pair, out[b] = even * pe[0][b] + odd * pe[1][b], with the table broadcast over
        // the heads. The sum reuses the memory of the first product.
        ggml_tensor* out   = ggml_add_inplace(ctx, ggml_mul(ctx, even, pe0), ggml_mul(ctx, odd, pe1));
        return ggml_reshape_3d(ctx, out, D, L, H);
    }
    // Here value i pairs with value i + D / 2: the second view starts 64 floats, or 256 bytes,
    // into each row.
    ggml_tensor* first  = ggml_view_3d(ctx, xp, D / 2, L, H, xp->nb[1], xp->nb[2], 0);
    ggml_tensor* second = ggml_view_3d(ctx, xp, D / 2, L, H, xp->nb[1], xp->nb[2], (D / 2) * sizeof(float));
    ggml_tensor* pp     = ggml_cont(ctx, ggml_permute(ctx, pe, 2, 3, 0, 1)); // [R, L, 2 (a), 2 (b)]
    // Only two of the four table entries are read, (a 0, b 0) as cosine and (a 0, b 1) as sine;
    // the subtraction below supplies the minus sign.
    ggml_tensor* cos    = ggml_view_2d(ctx, pp, R, L, pp->nb[1], 0);
    ggml_tensor* sin    = ggml_view_2d(ctx, pp, R, L, pp->nb[1], pp->nb[3]);
    // With cosine 0 and sine 1 the pair (1, 0) becomes lo = 0, hi = 1, a quarter turn. In this
    // benchmark the table holds random values rather than true rotations, so the graphs serve for
    // timing only.
    ggml_tensor* lo     = ggml_sub(ctx, ggml_mul(ctx, first, cos), ggml_mul(ctx, second, sin));
    ggml_tensor* hi     = ggml_add(ctx, ggml_mul(ctx, first, sin), ggml_mul(ctx, second, cos));
    return ggml_concat(ctx, lo, hi, 0);
}

// The speed-up is plain time over custom time, above 1 when the custom kernel is faster: 10 ms
// against 25 ms prints 2.50x.
void print_speedup(const char* label, double custom_ms, double plain_ms) {
    std::printf("%-46s custom %8.2f ms   plain chain %8.2f ms   speed-up %5.2fx\n", label, custom_ms, plain_ms,
                plain_ms / custom_ms);
}

} // namespace

int main() {
    std::printf("CPU kernels, %d threads, %s path\n\n", kThreads, vx_cpu::isa_name(vx_cpu::active_isa()));

    std::printf("linear layers, M=%lld rows, K=%lld, N=%lld\n", (long long)M, (long long)K, (long long)N);
    const double i8_ms = time_graph([](ggml_context* ctx) { return i8_linear(ctx, 0, false); });
    // ggml_mul_mat converts the F32 rows to 8-bit blocks inside its own step, so both sides of
    // this comparison include quantising the input.
    const double q8_ms = time_graph([](ggml_context* ctx) {
        return ggml_mul_mat(ctx, quantized_weight(ctx, GGML_TYPE_Q8_0, K, N), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M));
    });
    std::printf("  int8 linear, F32 input (quantised in the step) %8.2f ms  %7.1f GOPS\n", i8_ms, gops(i8_ms));
    std::printf("  ggml_mul_mat q8_0 x F32                          %8.2f ms  %7.1f GOPS\n", q8_ms, gops(q8_ms));
    // Both figures use the same operation count, so this equals q8_ms / i8_ms; above 1 the int8
    // layer is faster.
    std::printf("  ratio int8 linear / q8_0                          %5.2f\n", gops(i8_ms) / gops(q8_ms));
    const double i8_rot_ms = time_graph([](ggml_context* ctx) { return i8_linear(ctx, 64, false); });
    // Same group as the line before but with the input already packed, so the gap between the two
    // times shows what preparing the input costs.
    const double i8_pre_ms = time_graph([](ggml_context* ctx) { return i8_linear(ctx, 64, true); });
    std::printf("  int8 linear, F32 input rotated with group 64     %8.2f ms  %7.1f GOPS\n", i8_rot_ms, gops(i8_rot_ms));
    std::printf("  int8 linear, packed input (product only)         %8.2f ms  %7.1f GOPS\n", i8_pre_ms, gops(i8_pre_ms));

    const double w4_ms   = time_graph([](ggml_context* ctx) { return w4_linear(ctx, VX_W4_CHANNEL_SCALE, false); });
    const double w4q_ms  = time_graph([](ggml_context* ctx) { return w4_linear(ctx, VX_W4_CHANNEL_SCALE, true); });
    const double w4c_ms  = time_graph([](ggml_context* ctx) { return w4_linear(ctx, VX_W4_CODEBOOK, false); });
    const double q4_ms   = time_graph([](ggml_context* ctx) {
        return ggml_mul_mat(ctx, quantized_weight(ctx, GGML_TYPE_Q4_0, K, N), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M));
    });
    std::printf("  4-bit linear, channel scales, packed input       %8.2f ms  %7.1f GOPS\n", w4_ms, gops(w4_ms));
    std::printf("  4-bit linear, channel scales, with quantise node %8.2f ms  %7.1f GOPS\n", w4q_ms, gops(w4q_ms));
    std::printf("  4-bit linear, codebook, packed input             %8.2f ms  %7.1f GOPS\n", w4c_ms, gops(w4c_ms));
    std::printf("  ggml_mul_mat q4_0 x F32 (for comparison)         %8.2f ms  %7.1f GOPS\n\n", q4_ms, gops(q4_ms));

    std::printf("rotary embedding and modulation, x [%lld, %lld, %lld]\n", (long long)D, (long long)H, (long long)L);
    for (bool interleaved : {true, false}) {
        auto inputs = [](ggml_context* ctx, ggml_tensor** x, ggml_tensor** pe) {
            *x  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, H, L, 1);
            *pe = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 2, R, L);
        };
        const double custom = time_graph([&](ggml_context* ctx) {
            ggml_tensor *x, *pe;
            inputs(ctx, &x, &pe);
            return rope_custom(ctx, x, pe, interleaved);
        });
        const double plain = time_graph([&](ggml_context* ctx) {
            ggml_tensor *x, *pe;
            inputs(ctx, &x, &pe);
            return rope_plain(ctx, x, pe, interleaved);
        });
        print_speedup(interleaved ? "  rope, interleaved pairs" : "  rope, half split", custom, plain);
        // RMS_NORM -> MUL -> rope: fused kernel against the same nodes with the plain rope chain.
        const double fused = time_graph([&](ggml_context* ctx) {
            ggml_tensor *x, *pe;
            inputs(ctx, &x, &pe);
            ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
            // The product is left unmarked, as an intermediate that the fused run may skip
            // storing. w has D values and is broadcast over heads and tokens.
            return rope_custom(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w), pe, interleaved);
        });
        const double norm_plain = time_graph([&](ggml_context* ctx) {
            ggml_tensor *x, *pe;
            inputs(ctx, &x, &pe);
            ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
            return rope_plain(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w), pe, interleaved);
        });
        // The same nodes unfused: the product is a graph output, so no run may hide it.
        const double unfused = time_graph([&](ggml_context* ctx) {
            ggml_tensor *x, *pe;
            inputs(ctx, &x, &pe);
            ggml_tensor* w      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
            ggml_tensor* scaled = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w);
            // The flag must be set before time_graph allocates and computes the graph; it is the
            // only difference from the fused graph above.
            ggml_set_output(scaled);
            return rope_custom(ctx, scaled, pe, interleaved);
        });
        print_speedup(interleaved ? "  rms_norm, mul, rope (fused), interleaved" : "  rms_norm, mul, rope (fused), half split",
                      fused, norm_plain);
        std::printf("%-46s unfused (native norm and product, custom rope) %8.2f ms\n", "", unfused);
    }

    // Scale and shift have one vector per token, broadcast over the 24 rows of the middle axis.
    auto mod_inputs = [](ggml_context* ctx, ggml_tensor** x, ggml_tensor** scale, ggml_tensor** shift) {
        *x     = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, H, L);
        *scale = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, 1, L);
        *shift = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, 1, L);
    };
    const double mod_custom = time_graph([&](ggml_context* ctx) {
        ggml_tensor *x, *scale, *shift;
        mod_inputs(ctx, &x, &scale, &shift);
        ggml_tensor* srcs[] = {x, scale, shift};
        return ggml_ext_op_create(ctx, vx_ggml_modulate_op(), srcs, 3, nullptr);
    });
    const double mod_plain = time_graph([&](ggml_context* ctx) {
        ggml_tensor *x, *scale, *shift;
        mod_inputs(ctx, &x, &scale, &shift);
        // x + x * scale + shift in three nodes, which the custom operation does in one: x = 2,
        // scale = 0.5, shift = 1 gives 4.
        return ggml_add(ctx, ggml_add(ctx, x, ggml_mul(ctx, x, scale)), shift);
    });
    print_speedup("  modulate, scale and shift [128, 1, 4096]", mod_custom, mod_plain);
    return 0;
}
