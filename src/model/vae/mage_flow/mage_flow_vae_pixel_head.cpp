// The Mage pixel head node and its CPU kernel.

#include "core/cpu/no_contract.h"

#include "model/vae/mage_flow/mage_flow_vae_pixel_head.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/cpu/isa.h"
#include "core/cpu/kernel_bodies.h"
#include "core/cpu/kernel_support.h"
#include "core/graph/ggml_extensions.h"

#if VX_CPU_X86
#include <immintrin.h>
#endif

namespace MageFlowVAE {

namespace {

constexpr int64_t kHeadValues = kPatchPixels * kPixelWidth; // 8192 per token

// Stored in the node as raw bytes and read back with memcpy, so it must stay trivially copyable.
// The grid has to travel with the node because the token count alone is ambiguous: 4 tokens could
// be 4 x 1 cells or 2 x 2.
struct PixelHeadAttributes {
    int32_t cells_w;
    int32_t cells_h;
};

// What the per-pixel loops read and where the tokens' values go.
struct PixelHeadArgs {
    // A byte pointer, because rows are stepped by the tensor's byte stride, which for a view can
    // exceed the 32768 bytes of 8192 floats.
    const char*  features     = nullptr;
    size_t       feature_row  = 0; // bytes from one token's features to the next
    const float* feature_bias = nullptr;
    const char*  cond         = nullptr;
    size_t       cond_row     = 0;
    const float* cond_bias    = nullptr;
    const float* place        = nullptr;
    const float* weights      = nullptr;
};

} // namespace

// ---- portable loops ---------------------------------------------------------------

namespace head_portable {
namespace {

// Eight lanes like the AVX2 vector, so the shared loops group their sums alike in both versions.
struct V {
    float l[8];
};

inline V load(const float* p) {
    V v;
    std::memcpy(v.l, p, sizeof v.l);
    return v;
}
inline void store(float* p, const V& v) {
    std::memcpy(p, v.l, sizeof v.l);
}
inline V set1(float x) {
    V v;
    std::fill(v.l, v.l + 8, x);
    return v;
}
template <typename F>
inline V lanes(const V& a, const V& b, F f) {
    V v;
    for (int i = 0; i < 8; ++i) {
        v.l[i] = f(a.l[i], b.l[i]);
    }
    return v;
}
inline V add(const V& a, const V& b) {
    return lanes(a, b, [](float x, float y) { return x + y; });
}
inline V sub(const V& a, const V& b) {
    return lanes(a, b, [](float x, float y) { return x - y; });
}
inline V mul(const V& a, const V& b) {
    return lanes(a, b, [](float x, float y) { return x * y; });
}
inline V div(const V& a, const V& b) {
    return lanes(a, b, [](float x, float y) { return x / y; });
}
// The vector sets' maximum and minimum: the second operand unless the first is larger (smaller).
inline V vmax(const V& a, const V& b) {
    // A NaN in the first operand makes the comparison false and yields the second, as the AVX
    // instruction does. In exp_lanes a NaN input therefore becomes the lower clamp value.
    return lanes(a, b, [](float x, float y) { return x > y ? x : y; });
}
inline V vmin(const V& a, const V& b) {
    return lanes(a, b, [](float x, float y) { return x < y ? x : y; });
}
inline V fma(const V& a, const V& b, const V& c) {
    V v;
    for (int i = 0; i < 8; ++i) {
        // std::fma rounds once, as the AVX2 instruction does. A separate product and sum would
        // round twice and could differ in the last bit.
        v.l[i] = std::fma(a.l[i], b.l[i], c.l[i]);
    }
    return v;
}
inline V round_nearest(const V& a) {
    V v;
    for (int i = 0; i < 8; ++i) {
        // Under the default rounding mode halves go to the even neighbour (2.5 becomes 2),
        // matching the mode the AVX2 version names explicitly.
        v.l[i] = std::nearbyint(a.l[i]);
    }
    return v;
}
inline V pow2i(const V& n) {
    V v;
    for (int i = 0; i < 8; ++i) {
        // Builds the float from its exponent field: n = 3 gives 130 << 23, which is 8.0. The field
        // holds normal numbers for n from -126 to 127, and the clamp in exp_lanes keeps n in that
        // range.
        const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n.l[i]) + 127) << 23;
        std::memcpy(&v.l[i], &bits, sizeof bits);
    }
    return v;
}
inline float hsum(const V& v) {
    // Float addition is not associative, so this order must stay the same as in the AVX2 hsum.
    const float s0 = v.l[0] + v.l[4], s1 = v.l[1] + v.l[5], s2 = v.l[2] + v.l[6], s3 = v.l[3] + v.l[7];
    return (s0 + s2) + (s1 + s3);
}

#include "model/vae/mage_flow/mage_flow_vae_pixel_head_loops.h"

} // namespace
} // namespace head_portable

// ---- AVX2 loops ---------------------------------------------------------------------

#if VX_CPU_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace head_avx2 {
namespace {

// The functions on this type are compiled for AVX2 and FMA whatever the rest of the program
// targets. They may run only after the runtime check that sets HeadJob::vector.
struct V {
    __m256 r;
};

inline V load(const float* p) {
    // The unaligned form, because the loops also load straight from tensor data, whose alignment
    // nothing here checks.
    return {_mm256_loadu_ps(p)};
}
inline void store(float* p, const V& v) {
    _mm256_storeu_ps(p, v.r);
}
inline V set1(float x) {
    return {_mm256_set1_ps(x)};
}
inline V add(const V& a, const V& b) {
    return {_mm256_add_ps(a.r, b.r)};
}
inline V sub(const V& a, const V& b) {
    return {_mm256_sub_ps(a.r, b.r)};
}
inline V mul(const V& a, const V& b) {
    return {_mm256_mul_ps(a.r, b.r)};
}
inline V div(const V& a, const V& b) {
    return {_mm256_div_ps(a.r, b.r)};
}
inline V vmax(const V& a, const V& b) {
    return {_mm256_max_ps(a.r, b.r)};
}
inline V vmin(const V& a, const V& b) {
    return {_mm256_min_ps(a.r, b.r)};
}
inline V fma(const V& a, const V& b, const V& c) {
    return {_mm256_fmadd_ps(a.r, b.r, c.r)};
}
inline V round_nearest(const V& a) {
    return {_mm256_round_ps(a.r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
}
inline V pow2i(const V& n) {
    // The conversion rounds where the portable cast truncates. Both give the same integer because
    // n is already whole.
    const __m256i e = _mm256_add_epi32(_mm256_cvtps_epi32(n.r), _mm256_set1_epi32(127));
    return {_mm256_castsi256_ps(_mm256_slli_epi32(e, 23))};
}
inline float hsum(const V& v) {
    // s holds 0+4, 1+5, 2+6 and 3+7. Adding its upper half gives the two partial sums, and the
    // last line adds those, in the portable order.
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v.r), _mm256_extractf128_ps(v.r, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

#include "model/vae/mage_flow/mage_flow_vae_pixel_head_loops.h"

} // namespace
} // namespace head_avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif // VX_CPU_X86

// ---- the node and its kernel --------------------------------------------------------------

namespace {

// Counts elements and ignores the shape, so a bias may arrive as [8192] or [32, 256].
bool f32_values(const ggml_tensor* t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_nelements(t) == n;
}

bool pixel_head_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    if (n_srcs != 6) {
        return false;
    }
    PixelHeadAttributes a;
    std::memcpy(&a, attrs, sizeof a);
    const ggml_tensor* f = srcs[0];
    const ggml_tensor* c = srcs[2];
    const int64_t      T = f->ne[1];
    // The cell counts are tested here so that the remainder below never divides by zero.
    // Conditions must have as many tokens as features, since the kernel steps both with one index.
    if (a.cells_w < 1 || a.cells_h < 1 || f->type != GGML_TYPE_F32 || c->type != GGML_TYPE_F32 ||
        f->ne[0] != kHeadValues || f->ne[2] != 1 || f->ne[3] != 1 || c->ne[0] != kHeadValues || c->ne[1] != T ||
        c->ne[2] != 1 || c->ne[3] != 1 || !f32_values(srcs[1], kHeadValues) || !f32_values(srcs[3], kHeadValues) ||
        !f32_values(srcs[4], kHeadValues) || !f32_values(srcs[5], PixelHeadPack::size)) {
        return false;
    }
    // Widened before multiplying, so that large grids do not overflow 32 bits. For 64 x 64 cells,
    // 8192 tokens give N = 2 and images of 1024 x 1024.
    const int64_t cells = int64_t(a.cells_w) * a.cells_h;
    if (T % cells != 0) {
        return false;
    }
    out->type  = GGML_TYPE_F32;
    out->ne[0] = kPatchSize * int64_t(a.cells_w);
    out->ne[1] = kPatchSize * int64_t(a.cells_h);
    out->ne[2] = 3;
    out->ne[3] = T / cells;
    return true;
}

bool pixel_head_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    // The kernel writes the image by plain index, without strides, so the result must be
    // contiguous.
    if (ggml_ext_op_get(node) != pixel_head_op() || !ggml_is_contiguous(node)) {
        return false;
    }
    const ggml_tensor* f = node->src[0];
    const ggml_tensor* c = node->src[2];
    // Features and conditions need adjacent values only within a token, because the kernel honours
    // nb[1]. The other sources are read as flat arrays.
    return f->nb[0] == sizeof(float) && c->nb[0] == sizeof(float) && ggml_is_contiguous(node->src[1]) &&
           ggml_is_contiguous(node->src[3]) && ggml_is_contiguous(node->src[4]) && ggml_is_contiguous(node->src[5]);
}

// One job is shared by all threads. The counter is the only field they change, and the image parts
// they write do not overlap.
struct HeadJob {
    PixelHeadArgs        args;
    float*               image   = nullptr;
    int64_t              cells_w = 0, cells_h = 0, tokens = 0;
    bool                 vector  = false;
    std::atomic<int64_t> next{0};
};

// Tokens a thread takes at a time: about a million multiply-adds each.
constexpr int64_t kTokenChunk = 4;

// The thread index and count are ignored: threads draw work from the shared counter, so a slow
// thread simply takes fewer chunks.
void head_compute(ggml_tensor*, int, int, void* user) {
    HeadJob&      job   = *static_cast<HeadJob*>(user);
    const int64_t cells = job.cells_w * job.cells_h;
    const int64_t W = kPatchSize * job.cells_w, H = kPatchSize * job.cells_h;
    float         values[3 * kPatchPixels];
    // fetch_add hands out distinct starts. With 10 tokens they are 0, 4 and 8, the last chunk is
    // cut to 2 tokens, and a start of 12 or more ends a thread's loop.
    for (int64_t t0 = job.next.fetch_add(kTokenChunk); t0 < job.tokens; t0 = job.next.fetch_add(kTokenChunk)) {
        for (int64_t t = t0; t < std::min(t0 + kTokenChunk, job.tokens); ++t) {
            const auto* frow = reinterpret_cast<const float*>(job.args.features + t * job.args.feature_row);
            const auto* crow = reinterpret_cast<const float*>(job.args.cond + t * job.args.cond_row);
#if VX_CPU_X86
            if (job.vector) {
                head_avx2::head_pixels(job.args, frow, crow, 0, kPatchPixels, values);
            } else
#endif
            {
                head_portable::head_pixels(job.args, frow, crow, 0, kPatchPixels, values);
            }
            // Token 45 on a grid of 8 x 4 cells is item 1, cell 13, which lies at column 5, row 1,
            // so its patch starts at x0 = 80, y0 = 16.
            const int64_t n = t / cells, cell = t % cells;
            const int64_t x0 = kPatchSize * (cell % job.cells_w), y0 = kPatchSize * (cell / job.cells_w);
            for (int64_t c = 0; c < 3; ++c) {
                float* plane = job.image + (n * 3 + c) * H * W;
                for (int64_t p = 0; p < kPatchPixels; ++p) {
                    // Turns the interleaved values into separate planes. Pixel 35 goes to row 2,
                    // column 3 of its patch.
                    plane[(y0 + p / kPatchSize) * W + x0 + p % kPatchSize] = values[3 * p + c];
                }
            }
        }
    }
}

ggml_status pixel_head_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_tensor*            node = nodes[0];
    ggml_ext_cpu_parallel_t run  = vx_cpu::cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    PixelHeadAttributes a;
    std::memcpy(&a, ggml_ext_op_attributes(node), sizeof a);
    // The job lives on this stack frame, so run must not return before its threads are done with
    // it.
    HeadJob job;
    job.args.features     = static_cast<const char*>(node->src[0]->data);
    job.args.feature_row  = node->src[0]->nb[1];
    job.args.feature_bias = static_cast<const float*>(node->src[1]->data);
    job.args.cond         = static_cast<const char*>(node->src[2]->data);
    job.args.cond_row     = node->src[2]->nb[1];
    job.args.cond_bias    = static_cast<const float*>(node->src[3]->data);
    job.args.place        = static_cast<const float*>(node->src[4]->data);
    job.args.weights      = static_cast<const float*>(node->src[5]->data);
    job.cells_w           = a.cells_w;
    job.cells_h           = a.cells_h;
    job.tokens            = node->src[0]->ne[1];
    job.vector            = vx_cpu::active_isa() != vx_cpu::Isa::scalar;
    // The image is written pixel by pixel while the sources are read: into
    // scratch first when it shares their bytes.
    vx_cpu::StepScratch scratch;
    const bool          redirect = vx_cpu::overlaps_any_source(node);
    if (redirect && !scratch.reserve(ctx, ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.image                = redirect ? reinterpret_cast<float*>(scratch.data()) : static_cast<float*>(node->data);
    const ggml_status status = run(ctx->backend, node, head_compute, &job);
    // The scratch is copied back only after success, so a failed redirected run leaves the node's
    // memory as it was.
    if (status == GGML_STATUS_SUCCESS && redirect) {
        std::memcpy(node->data, scratch.data(), ggml_nbytes(node));
    }
    return status;
}

// Whether the head's kernel fits the device: a CPU device (the kernel reads
// host memory) offering the parallel procedure.
bool takes_kernel(ggml_backend_dev_t dev) {
    // The null test comes first because the later calls query the device. A null operation means
    // its registration did not succeed.
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU &&
           vx_cpu::cpu_parallel_hook(dev) != nullptr && pixel_head_op() != nullptr;
}

void register_kernel(ggml_backend_dev_t dev) {
    if (!takes_kernel(dev)) {
        return;
    }
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.mage_pixel_head.cpu.v1";
    d.op          = GGML_OP_CUSTOM;
    d.custom_op   = pixel_head_op();
    d.priority    = 100;
    d.supports    = pixel_head_supports;
    d.execute     = pixel_head_execute;
    // Not registered, the device takes no head node and the graph head runs.
    ggml_ext_register_kernel(dev, &d);
}

// With the program's kernels, once per device.
[[maybe_unused]] const bool kKernelRegistrar = vx_ggml_add_cpu_registrar(register_kernel);

bool kernel_ready(ggml_backend_t backend) {
    // Registration comes before the answer, since pixel_head next asks the device whether it
    // supports the node.
    vx_ggml_register_extensions(backend);
    return backend != nullptr && takes_kernel(ggml_backend_get_device(backend));
}

} // namespace

ggml_ext_op_t pixel_head_op() {
    // A function-local static is built on the first call, so the operation exists even when the
    // registrar above calls this during static initialisation. It is registered once, and a null
    // result is kept for the life of the process.
    static const ggml_ext_op_t op = [] {
        ggml_ext_op_desc d{};
        d.abi_version = GGML_EXT_ABI_VERSION;
        d.name        = "vx.mage_pixel_head.v1";
        d.attr_size   = sizeof(PixelHeadAttributes);
        d.infer       = pixel_head_infer;
        return ggml_ext_register_op(&d);
    }();
    return op;
}

bool pixel_head_available(GGMLRunnerContext* ctx) {
    // Looks at the back-end alone. Shapes and layouts are judged when the node is built, so
    // pixel_head can still return null after a true here.
    return kernel_ready(ctx->backend);
}

ggml_tensor* pixel_head(GGMLRunnerContext* ctx, ggml_tensor* features, ggml_tensor* feature_bias, ggml_tensor* cond,
                        ggml_tensor* cond_bias, ggml_tensor* place, ggml_tensor* weights, int64_t cells_w,
                        int64_t cells_h) {
    // The upper bounds protect the narrowing to 32 bits. A count of zero is refused later by
    // pixel_head_infer.
    if (!kernel_ready(ctx->backend) || cells_w > INT32_MAX || cells_h > INT32_MAX) {
        return nullptr;
    }
    const PixelHeadAttributes a{static_cast<int32_t>(cells_w), static_cast<int32_t>(cells_h)};
    // This order is a contract: infer, supports and execute all read the sources by these indices.
    ggml_tensor* srcs[6] = {features, feature_bias, cond, cond_bias, place, weights};
    ggml_tensor* node    = ggml_ext_op_create(ctx->ggml_ctx, pixel_head_op(), srcs, 6, &a);
    // Asking with the finished node runs pixel_head_supports on the real strides, so a
    // non-contiguous bias, for example, also ends in null.
    return node != nullptr && ggml_ext_dev_supports_op(ggml_backend_get_device(ctx->backend), node) ? node : nullptr;
}

} // namespace MageFlowVAE
