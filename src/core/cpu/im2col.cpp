// 2-D unfold by output rows: thread t takes whole rows (image, output row) of
// the columns, so no two threads write near each other.

#include "core/cpu/im2col.h"

#include "core/cpu/kernel_support.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vx_cpu {

namespace {

template <typename T>
void unfold(ggml_tensor* node, int ith, int nth) {
    const ggml_tensor* kernel = node->src[0];
    const ggml_tensor* image  = node->src[1];
    const int32_t*     p      = reinterpret_cast<const int32_t*>(node->op_params);
    const int64_t s0 = p[0], s1 = p[1], p0 = p[2], p1 = p[3], d0 = p[4], d1 = p[5];
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t iw = image->ne[0], ih = image->ne[1], ic = image->ne[2];
    const int64_t ow = node->ne[1], oh = node->ne[2], n = node->ne[3];
    const int64_t width = ic * kh * kw; // values of one column
    if (ow <= 0) {
        return;
    }

    // The image rows one output row reads, converted and zero-padded: image
    // column x of (channel, kernel row) r sits at lines[r * span + x + p0].
    // The columns are then written in memory order; writing them channel by
    // channel instead touches every column's cache lines again for each
    // (channel, kernel row) and costs far more than the copying.
    const int64_t  span = (ow - 1) * s0 + (kw - 1) * d0 + 1;
    std::vector<T> lines(static_cast<size_t>(ic * kh * span));
    int64_t        begin = 0, end = 0;
    thread_range(n * oh, ith, nth, &begin, &end);
    for (int64_t row = begin; row < end; ++row) {
        const int64_t in = row / oh, ioh = row % oh;
        for (int64_t iic = 0; iic < ic; ++iic) {
            for (int64_t ikh = 0; ikh < kh; ++ikh) {
                T*            line = lines.data() + (iic * kh + ikh) * span;
                const int64_t iih  = ioh * s1 + ikh * d1 - p1;
                std::fill(line, line + span, T(0));
                if (iih < 0 || iih >= ih) {
                    continue;
                }
                // Image columns [x0, x1) land at line[x0 + p0, x1 + p0).
                const int64_t x0 = std::max<int64_t>(0, -p0), x1 = std::min<int64_t>(iw, span - p0);
                if (x1 <= x0) {
                    continue;
                }
                const auto* src = reinterpret_cast<const float*>(static_cast<const char*>(image->data) +
                                                                 in * image->nb[3] + iic * image->nb[2] +
                                                                 iih * image->nb[1]) +
                                  x0;
                if constexpr (sizeof(T) == sizeof(float)) {
                    std::copy(src, src + (x1 - x0), line + x0 + p0);
                } else {
                    ggml_cpu_fp32_to_fp16(src, line + x0 + p0, x1 - x0);
                }
            }
        }
        T* col = static_cast<T*>(node->data) + row * ow * width;
        if (kw == 3 && d0 == 1) { // the 3x3 convolutions: a fixed-size copy the compiler unrolls
            for (int64_t iow = 0; iow < ow; ++iow) {
                const T* from = lines.data() + iow * s0;
                for (int64_t r = 0; r < ic * kh; ++r, from += span, col += 3) {
                    std::memcpy(col, from, 3 * sizeof(T));
                }
            }
            continue;
        }
        for (int64_t iow = 0; iow < ow; ++iow) {
            const T* from = lines.data() + iow * s0;
            for (int64_t r = 0; r < ic * kh; ++r, from += span) {
                for (int64_t ikw = 0; ikw < kw; ++ikw) {
                    *col++ = from[ikw * d0];
                }
            }
        }
    }
}

// The CPU parallel procedure hands its workers a custom node of its own:
// the unfold node itself comes through the user pointer.
void unfold_rows(ggml_tensor*, int ith, int nth, void* user) {
    ggml_tensor* node = static_cast<ggml_tensor*>(user);
    if (node->type == GGML_TYPE_F16) {
        unfold<ggml_fp16_t>(node, ith, nth);
    } else {
        unfold<float>(node, ith, nth);
    }
}

} // namespace

bool im2col_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    const ggml_tensor* image = node->src[1];
    return node->op == GGML_OP_IM2COL && reinterpret_cast<const int32_t*>(node->op_params)[6] == 1 &&
           (node->type == GGML_TYPE_F16 || node->type == GGML_TYPE_F32) && ggml_is_contiguous(node) &&
           image != nullptr && image->type == GGML_TYPE_F32 && image->nb[0] == sizeof(float);
}

ggml_status im2col_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    return run(ctx->backend, nodes[0], unfold_rows, nodes[0]);
}

void register_im2col(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.im2col.cpu.v1";
    d.op          = GGML_OP_IM2COL;
    d.priority    = 100;
    d.supports    = im2col_supports;
    d.execute     = im2col_execute;
    d.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
}

} // namespace vx_cpu
