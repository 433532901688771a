// Figures of the graph helpers on the CPU back-end with 8 threads, each the
// median of several computations of one allocated graph:
// - linear 4096 x 4096 over 1,024 tokens per weight kind (F32, F16, BF16,
//   Q8_0, int8 with group 16, 4-bit with channel scales): ms and GFLOP/s
//   (2*M*N*K per second);
// - 3x3 convolution 320 -> 320 channels at 64 x 64: direct against im2col,
//   ms and the graph's compute-buffer bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include "bench_common.h"

namespace {


// Both constants feed the heading in main as well as the measurement itself, so the printed thread
// and run counts follow any change here.
constexpr int kThreads = 8;
constexpr int kRuns    = 5;

ggml_backend_t cpu_backend() { return vx_bench::cpu_backend(kThreads); }

// Fills a leaf with random bytes that make sense for its type.
void fill(ggml_tensor* t, std::mt19937& rng) {
    // Integer leaves take raw bytes, while the others start from one set of floats that is stored
    // directly or converted to the leaf's type. Data goes through ggml_backend_tensor_set because
    // the leaves live in a back-end buffer.
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_I8 || t->type == GGML_TYPE_I32) {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        for (uint8_t& b : bytes) {
            // An I8 leaf gets any bit pattern, so -128 to 127; the zero mask turns an I32 leaf
            // into all zeros, though the generator still advances.
            b = static_cast<uint8_t>(rng() & (t->type == GGML_TYPE_I32 ? 0x0 : 0xFF));
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        return;
    }
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float>                    v(n);
    for (float& e : v) {
        e = d(rng);
    }
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    // Converts row by row, with ne[0] as the row length. A block type needs rows of whole blocks:
    // Q8_0 packs 32 values, and the 4096-wide weight gives 128 blocks per row.
    ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// The compute bytes cover what the graph allocator reserves for results, not the weights and
// inputs, which sit in their own buffer.
struct Figures {
    double ms;
    size_t compute_bytes;
};

// Leaves are made by `leaves` in one allocated context; `build` adds the
// nodes in a second context whose graph gets its own compute buffer.
Figures measure(const std::function<void(ggml_context*)>&                          leaves,
                const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
    // no_alloc keeps only tensor metadata here, with room for 64 tensors including the one added
    // below; the data comes from ggml_backend_alloc_ctx_tensors.
    ggml_context* wctx = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
    leaves(wctx);
    ggml_tensor* one = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 1);
    ggml_set_name(one, VX_BUILD_IN_ONE);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu_backend());
    // The fixed seed and creation-order walk give identical leaves to calls that declare the same
    // ones, so direct and im2col convolve the same data.
    std::mt19937          rng(1);
    for (ggml_tensor* t = ggml_get_first_tensor(wctx); t != nullptr; t = ggml_get_next_tensor(wctx, t)) {
        fill(t, rng);
    }
    const float unit = 1.0f;
    // Must follow the fill loop, which also writes random values into this tensor.
    ggml_backend_tensor_set(one, &unit, 0, 4);

    ggml_context* gctx = ggml_init({ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true});
    GGMLRunnerContext rc;
    rc.backend  = cpu_backend();
    rc.ggml_ctx = gctx;
    // The helpers find the build-in tensors by name in the build context.
    ggml_tensor* one_view = ggml_view_tensor(gctx, one);
    // ggml_view_tensor appends " (view)" to the source's name, so the exact name has to be set
    // again for lookups to succeed.
    ggml_set_name(one_view, VX_BUILD_IN_ONE);
    // Views are made after the leaves have memory, so they point at the filled data and no copy
    // enters the graph. The constant is skipped because it already has its view.
    for (ggml_tensor* t = ggml_get_first_tensor(wctx); t != nullptr; t = ggml_get_next_tensor(wctx, t)) {
        if (t != one) {
            ggml_tensor* v = ggml_view_tensor(gctx, t);
            ggml_set_name(v, ggml_get_name(t));
        }
    }
    ggml_tensor* out   = build(&rc);
    ggml_cgraph* graph = ggml_new_graph(gctx);
    rc.graph           = graph;
    ggml_build_forward_expand(graph, out);
    // Only tensors without memory are placed by this allocator; the leaf views already have
    // theirs, which keeps weights out of the reported size.
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
    ggml_gallocr_alloc_graph(alloc, graph);
    Figures f{0.0, ggml_gallocr_get_buffer_size(alloc, 0)};

    // The same allocated graph is computed each time, so building and allocation stay outside the
    // timing.
    f.ms = vx_bench::median_ms(kRuns, [&] { ggml_backend_graph_compute(cpu_backend(), graph); });
    // Everything is released per call, graph side first, since its views refer to the leaves'
    // buffer and context.
    ggml_gallocr_free(alloc);
    ggml_free(gctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    return f;
}

// Finds the view by the name its leaf was given; ggml_get_tensor returns null for an unknown name,
// so the strings in each pair of lambdas must match.
ggml_tensor* by_name(GGMLRunnerContext* rc, const char* name) {
    return ggml_get_tensor(rc->ggml_ctx, name);
}

void bench_linear() {
    constexpr int64_t K = 4096, N = 4096, M = 1024;
    // One multiplication and one addition per weight and token: 2 * 1024 * 4096 * 4096 is about
    // 34.36 GFLOP. The bias is not counted.
    const double      flop = 2.0 * double(M) * double(N) * double(K);
    std::printf("linear %lld x %lld over %lld tokens\n", (long long) K, (long long) N, (long long) M);
    std::printf("  %-22s %10s %10s\n", "weight", "ms", "GFLOP/s");
    auto report = [&](const char* name, const Figures& f) {
        // Milliseconds become seconds before dividing: 100 ms would print as 343.6 GFLOP/s.
        std::printf("  %-22s %10.2f %10.1f\n", name, f.ms, flop / (f.ms * 1e-3) / 1e9);
    };
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
        const Figures f = measure(
            [&](ggml_context* c) {
                ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F32, K, M), "x");
                // ggml puts the row length first, so each of the N rows holds the K input weights
                // of one output.
                ggml_set_name(ggml_new_tensor_2d(c, type, K, N), "w");
                ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, N), "b");
            },
            [&](GGMLRunnerContext* rc) {
                return ggml_ext_linear(rc, by_name(rc, "x"), by_name(rc, "w"), by_name(rc, "b"));
            });
        report(ggml_type_name(type), f);
    }
    const Figures i8 = measure(
        [&](ggml_context* c) {
            ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F32, K, M), "x");
            ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_I8, K, N), "w");
            // One scale per output row, filled like the other F32 leaves; the results are only
            // timed, so the values need no meaning.
            ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, N), "ws");
            ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, N), "b");
        },
        [&](GGMLRunnerContext* rc) {
            return ggml_ext_linear_i8_tensorwise(rc, by_name(rc, "x"), by_name(rc, "w"), by_name(rc, "ws"),
                                                 by_name(rc, "b"), 16);
        });
    report("int8 (group 16)", i8);
    const Figures w4 = measure(
        [&](ggml_context* c) {
            ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_F32, K, M), "x");
            // Two 4-bit weights share a byte, so a row of 4096 weights takes 2048 I8 elements, and
            // random bytes are valid pairs.
            ggml_set_name(ggml_new_tensor_2d(c, GGML_TYPE_I8, K / 2, N), "w");
            ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, N), "s");
            ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, N), "b");
        },
        [&](GGMLRunnerContext* rc) {
            return ggml_ext_linear_w4_convrot(rc, by_name(rc, "x"), by_name(rc, "w"), by_name(rc, "s"), nullptr,
                                              nullptr, by_name(rc, "b"), VX_W4_CHANNEL_SCALE, 16);
        });
    report("4-bit (channel scale)", w4);
}

void bench_conv2d() {
    std::printf("conv2d 3x3 320 -> 320 at 64 x 64, F16 kernel, padding 1\n");
    std::printf("  %-10s %10s %16s\n", "path", "ms", "compute bytes");
    for (bool direct : {true, false}) {
        const Figures f = measure(
            [&](ggml_context* c) {
                ggml_set_name(ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 64, 320, 1), "x");
                ggml_set_name(ggml_new_tensor_4d(c, GGML_TYPE_F16, 3, 3, 320, 320), "w");
                ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 320), "b");
            },
            [&](GGMLRunnerContext* rc) {
                // With stride, padding and dilation all 1, the output stays 64 x 64. Unfolding for
                // im2col takes 3 * 3 * 320 = 2,880 values per position, about 11.8 million in all,
                // which is why compute bytes are printed beside the time.
                return ggml_ext_conv_2d(rc, by_name(rc, "x"), by_name(rc, "w"), by_name(rc, "b"), 1, 1, 1, 1, 1, 1,
                                        direct);
            });
        std::printf("  %-10s %10.2f %16zu\n", direct ? "direct" : "im2col", f.ms, f.compute_bytes);
    }
}

} // namespace

int main() {
    std::printf("graph helpers, CPU back-end, %d threads, median of %d runs\n", kThreads, kRuns);
    bench_linear();
    bench_conv2d();
    return 0;
}
