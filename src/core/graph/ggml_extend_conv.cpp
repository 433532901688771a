// 1-D, 2-D, grouped 2-D and 3-D convolutions: im2col, direct, or the CPU's
// own 3-D convolution kernel (which also takes 2-D ones of the common
// shapes), wrap-around padding, per-group splitting and the input scale; the
// resampled activation node of the audio vocoders.

#include <unordered_set>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_internal.h"

namespace {

// Whether the back-end supports every node below `root`, not descending into
// the convolution's own operands.
bool backend_supports_subgraph(ggml_backend_t backend, ggml_tensor* root, const ggml_tensor* x, const ggml_tensor* w) {
    std::vector<ggml_tensor*>        stack{root};
    std::unordered_set<ggml_tensor*> seen{root};
    while (!stack.empty()) {
        ggml_tensor* t = stack.back();
        stack.pop_back();
        if (t->op != GGML_OP_NONE && !ggml_backend_supports_op(backend, t)) {
            return false;
        }
        for (ggml_tensor* s : t->src) {
            if (s != nullptr && s != x && s != w && seen.insert(s).second) {
                stack.push_back(s);
            }
        }
    }
    return true;
}

// The library's unfold-and-product 2-D convolution (ggml_conv_2d: the same
// unfold type and product), without its final copy when the batch is 1: the
// product's [W_out*H_out*N, C_out] result is already [W_out, H_out, C_out] then,
// and moving the batch axis behind the channels copies every value for nothing
// (a third of the whole convolution's time at 64x64 with 320 channels).
ggml_tensor* conv_2d_unfold(ggml_context* c, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                            int d1) {
    ggml_tensor* cols = ggml_im2col(c, w, x, s0, s1, p0, p1, d0, d1, true,
                                    w->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16); // [KW*KH*C_in, W_out, H_out, N]
    const int64_t w_out = cols->ne[1], h_out = cols->ne[2], n = cols->ne[3], c_out = w->ne[3];
    ggml_tensor*  out   = ggml_mul_mat(c, ggml_reshape_2d(c, cols, cols->ne[0], w_out * h_out * n),
                                       ggml_reshape_2d(c, w, w->ne[0] * w->ne[1] * w->ne[2], c_out)); // [W_out*H_out*N, C_out]
    if (n == 1) {
        return ggml_reshape_4d(c, out, w_out, h_out, c_out, 1);
    }
    out = ggml_reshape_4d(c, out, w_out, h_out, n, c_out);
    return ggml_cont(c, ggml_permute(c, out, 0, 1, 3, 2)); // [W_out, H_out, C_out, N]
}

// The program's 3-D convolution node, the bias b (when not null) added as it
// writes, when a kernel of the context's back-end takes it (the CPU's own
// kernel), else null; the node's own shape check turns away inputs it cannot
// take. Its arithmetic is F32 throughout, so it serves both unfold paths.
ggml_tensor* conv_3d_by_kernel(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                               int64_t in_channels, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                               int d2) {
    ggml_backend_dev_t dev = ctx->backend != nullptr ? ggml_backend_get_device(ctx->backend) : nullptr;
    if (dev == nullptr) {
        return nullptr;
    }
    VXConv3dAttributes a{};
    a.stride[0]      = s0;
    a.stride[1]      = s1;
    a.stride[2]      = s2;
    a.padding[0]     = p0;
    a.padding[1]     = p1;
    a.padding[2]     = p2;
    a.dilation[0]    = d0;
    a.dilation[1]    = d1;
    a.dilation[2]    = d2;
    a.in_channels    = static_cast<int32_t>(in_channels);
    ggml_tensor* srcs[3] = {w, x, b};
    ggml_tensor* node    = ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_conv_3d_op(), srcs, b != nullptr ? 3 : 2, &a);
    return node != nullptr && ggml_ext_dev_supports_op(dev, node) ? node : nullptr;
}

// A bias the convolution kernel can add itself: an F32 vector of one value
// per output channel (anything else is added after it).
ggml_tensor* fusable_bias(ggml_tensor* b, int64_t c_out) {
    return b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == c_out ? b
                                                                                                           : nullptr;
}

// The Winograd F(4x4, 3x3) products transform the kernel anew at every
// computation (36 values for every 9 of the kernel). Up to this many bytes
// that costs little whatever the output's size...
constexpr size_t kSmallTransformBytes = size_t(16) << 20;
// ...above it, the output must have this many pixels to pay for it (a wide
// kernel over a small map is faster unfolded: 1280 channels over 16x16)...
constexpr int64_t kTransformPixels = 1024;
// ...and the transform, held while the convolution runs, no more bytes than
// this (1280 channels are 236 MB: unfolded).
constexpr size_t kLargestTransformBytes = size_t(128) << 20;
// Whether the CPU's 3-D convolution kernel should compute the 2-D
// convolution of w [KW, KH, C_in, C_out] over x: 3x3 with stride and
// dilation 1 (Winograd products, or direct sums for a few output channels
// and for narrow layers, which need no transformed kernel),
// or 1x1 with stride 1 and no padding (products on the input frames).
bool kernel_takes_2d(const ggml_tensor* x, const ggml_tensor* w, int s0, int s1, int p0, int p1, int d0, int d1) {
    const int64_t kw = w->ne[0], kh = w->ne[1], c_in = w->ne[2], c_out = w->ne[3];
    if (s0 != 1 || s1 != 1) {
        return false;
    }
    if (kw == 1 && kh == 1) {
        return p0 == 0 && p1 == 0;
    }
    if (kw != 3 || kh != 3 || d0 != 1 || d1 != 1) {
        return false;
    }
    const int64_t pixels    = (x->ne[0] + 2 * p0 - 2) * (x->ne[1] + 2 * p1 - 2) * x->ne[3];
    const size_t  transform = size_t(36 * c_in * c_out) * sizeof(float);
    return transform <= kSmallTransformBytes || (pixels >= kTransformPixels && transform <= kLargestTransformBytes);
}

// The 2-D convolution on the CPU's 3-D convolution kernel (see
// kernel_takes_2d), else null. *bias_added says whether the node adds b.
ggml_tensor* conv_2d_by_kernel(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                               int p0, int p1, int d0, int d1, bool* bias_added) {
    ggml_context* c = ctx->ggml_ctx;
    *bias_added     = false;
    if (ctx->backend == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) ||
        (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || !ggml_is_contiguous(w) || x->ne[2] != w->ne[2] ||
        !kernel_takes_2d(x, w, s0, s1, p0, p1, d0, d1)) {
        return nullptr;
    }
    const int64_t c_in = x->ne[2], n = x->ne[3], c_out = w->ne[3];
    // The kernel reads x as [W, H, 1, C_in·N]: channels and items one stride apart.
    if (n > 1 && x->nb[3] != size_t(c_in) * x->nb[2]) {
        x = ggml_cont(c, x);
    }
    ggml_tensor* x3   = ggml_view_4d(c, x, x->ne[0], x->ne[1], 1, c_in * n, x->nb[1], x->nb[1] * x->ne[1], x->nb[2], 0);
    ggml_tensor* w3   = ggml_reshape_4d(c, w, w->ne[0], w->ne[1], 1, c_in * c_out);
    ggml_tensor* bias = fusable_bias(b, c_out);
    ggml_tensor* out  = conv_3d_by_kernel(ctx, x3, w3, bias, c_in, s0, s1, 1, p0, p1, 0, d0, d1, 1);
    if (out == nullptr) {
        return nullptr;
    }
    *bias_added = bias != nullptr;
    return ggml_reshape_4d(c, out, out->ne[0], out->ne[1], c_out, n); // [W_out, H_out, C_out, N]
}

// The output scale undone and the bias [OC] added to a 3-D convolution's [W, H, D, OC·N].
ggml_tensor* conv_3d_finish(ggml_context* c, ggml_tensor* out, ggml_tensor* b, float scale) {
    if (scale != 1.0f) {
        out = ggml_scale(c, vx_dense_rows(c, out), 1.0f / scale);
    }
    if (b != nullptr) {
        out = ggml_add_inplace(c, out, ggml_reshape_4d(c, b, 1, 1, 1, b->ne[0]));
    }
    return out;
}

} // namespace

ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, int s0, int p0, int d0, bool f32_im2col) {
    if (!f32_im2col) {
        return ggml_conv_1d(ctx, w, x, s0, p0, d0);
    }
    const int64_t k_cin = w->ne[0] * w->ne[1];
    const int64_t c_out = w->ne[2];
    ggml_tensor*  cols  = ggml_im2col(ctx, w, x, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F32); // [K*C_in, L_out, N]
    const int64_t l_out = cols->ne[1];
    const int64_t n     = cols->ne[2];
    ggml_tensor*  out   = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k_cin, l_out * n), ggml_reshape_2d(ctx, w, k_cin, c_out));
    out                 = ggml_reshape_3d(ctx, out, l_out, n, c_out);
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)); // [L_out, C_out, N]
}

ggml_tensor* ggml_ext_conv_1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int p0,
                              int d0, int64_t groups, bool f32_im2col) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(s0 > 0 && p0 >= 0 && d0 > 0 && groups > 0);
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->ne[3] == 1 && w->ne[3] == 1);
    GGML_ASSERT(x->ne[1] % groups == 0 && w->ne[2] % groups == 0);
    GGML_ASSERT(w->ne[1] == x->ne[1] / groups);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_vector(b) && b->ne[0] == w->ne[2]));
    x = ggml_ext_cont(ctx, x);
    if (f32_im2col && w->type != GGML_TYPE_F32) {
        w = ggml_cast(c, w, GGML_TYPE_F32);
    }
    w = ggml_ext_cont(ctx, w);

    ggml_tensor* out = nullptr;
    if (groups == 1) {
        out = conv_1d(c, x, w, s0, p0, d0, f32_im2col);
    } else {
        const int64_t             cin_g  = x->ne[1] / groups;
        const int64_t             cout_g = w->ne[2] / groups;
        std::vector<ggml_tensor*> parts;
        for (int64_t g = 0; g < groups; ++g) {
            ggml_tensor* xg = ggml_view_3d(c, x, x->ne[0], cin_g, x->ne[2], x->nb[1], x->nb[2], g * cin_g * x->nb[1]);
            ggml_tensor* wg = ggml_view_3d(c, w, w->ne[0], w->ne[1], cout_g, w->nb[1], w->nb[2], g * cout_g * w->nb[2]);
            parts.push_back(conv_1d(c, xg, wg, s0, p0, d0, f32_im2col));
        }
        out = ggml_ext_vec_concat(ctx, parts, 1);
    }
    if (b != nullptr) {
        b   = ggml_ext_cont(ctx, b);
        out = ggml_add_inplace(c, out, ggml_reshape_3d(c, b, 1, b->ne[0], 1));
    }
    return out;
}

ggml_tensor* ggml_ext_conv_2d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                              int p0, int p1, int d0, int d1, bool direct, bool circular_x, bool circular_y,
                              float scale) {
    ggml_context* c = ctx->ggml_ctx;
    if (scale != 1.0f) {
        x = ggml_scale(c, vx_dense_rows(c, x), scale);
    }
    if (ggml_n_dims(w) == 2 && w->ne[2] != x->ne[2]) {
        // A matrix [C_in, C_out] is a 1 x 1 convolution.
        w = ggml_reshape_4d(c, w, 1, 1, w->ne[0], w->ne[1]);
    }
    if ((p0 != 0 || p1 != 0) && (circular_x || circular_y)) {
        x  = ggml_ext_pad_ext(ctx, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
        p0 = p1 = 0;
    }
    // Without the direct switch, the CPU's own kernel may compute the
    // convolution without the unfold (the bias too, unless the output is
    // scaled back first).
    bool         bias_added = false;
    ggml_tensor* out        = direct ? nullptr
                                     : conv_2d_by_kernel(ctx, x, w, scale == 1.0f ? b : nullptr, s0, s1, p0, p1, d0, d1,
                                                         &bias_added);
    if (out == nullptr) {
        out = direct ? ggml_conv_2d_direct(c, w, x, s0, s1, p0, p1, d0, d1)
                     : conv_2d_unfold(c, w, x, s0, s1, p0, p1, d0, d1);
    }
    if (scale != 1.0f) {
        out = ggml_scale(c, vx_dense_rows(c, out), 1.0f / scale);
    }
    if (b != nullptr && !bias_added) {
        out = ggml_add_inplace(c, out, ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1));
    }
    return out;
}

ggml_tensor* ggml_ext_conv_2d_grouped(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                      int groups, int s0, int s1, int p0, int p1, int d0, int d1, bool direct,
                                      bool circular_x, bool circular_y, float scale) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(groups > 0 && x->ne[2] % groups == 0 && w->ne[3] % groups == 0);
    if (groups == 1) {
        return ggml_ext_conv_2d(ctx, x, w, b, s0, s1, p0, p1, d0, d1, direct, circular_x, circular_y, scale);
    }
    if (groups == x->ne[2] && groups == w->ne[3]) {
        // Depthwise: the library's own nodes, with their zero padding and no input scale.
        ggml_tensor* out = direct ? ggml_conv_2d_dw_direct(c, w, x, s0, s1, p0, p1, d0, d1)
                                  : ggml_conv_2d_dw(c, w, x, s0, s1, p0, p1, d0, d1);
        if (b != nullptr) {
            out = ggml_add_inplace(c, out, ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1));
        }
        return out;
    }
    return ggml_ext_per_group(ctx, x, w, b, groups, [&](ggml_tensor* xg, ggml_tensor* wg, ggml_tensor* bg) {
        return ggml_ext_conv_2d(ctx, xg, wg, bg, s0, s1, p0, p1, d0, d1, direct, circular_x, circular_y, scale);
    });
}

ggml_tensor* ggml_ext_per_group(
    GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int groups,
    const std::function<ggml_tensor*(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b)>& conv) {
    ggml_context*             c      = ctx->ggml_ctx;
    const int64_t             cin_g  = x->ne[2] / groups;
    const int64_t             cout_g = w->ne[3] / groups;
    std::vector<ggml_tensor*> parts;
    for (int g = 0; g < groups; ++g) {
        ggml_tensor* xg = ggml_view_4d(c, x, x->ne[0], x->ne[1], cin_g, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       g * cin_g * x->nb[2]);
        ggml_tensor* wg = ggml_view_4d(c, w, w->ne[0], w->ne[1], w->ne[2], cout_g, w->nb[1], w->nb[2], w->nb[3],
                                       g * cout_g * w->nb[3]);
        ggml_tensor* bg = b != nullptr ? ggml_view_1d(c, b, cout_g, g * cout_g * b->nb[0]) : nullptr;
        parts.push_back(conv(xg, wg, bg));
    }
    return ggml_ext_vec_concat(ctx, parts, 2);
}

ggml_tensor* ggml_ext_conv_3d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                              int64_t in_channels, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1,
                              int d2, bool prec_f32, bool direct, float scale, bool try_2d) {
    ggml_context* c     = ctx->ggml_ctx;
    const int64_t c_out = w->ne[3] / in_channels;
    if (try_2d && w->ne[2] == 1 && x->ne[2] == 1 && p2 == 0 && x->ne[3] == in_channels) {
        ggml_tensor* x2  = ggml_reshape_4d(c, ggml_ext_cont(ctx, x), x->ne[0], x->ne[1], in_channels, 1);
        ggml_tensor* w2  = ggml_reshape_4d(c, ggml_ext_cont(ctx, w), w->ne[0], w->ne[1], in_channels, c_out);
        ggml_tensor* out = ggml_ext_conv_2d(ctx, x2, w2, b, s0, s1, p0, p1, d0, d1, ctx->conv2d_direct_enabled, false,
                                            false, scale);
        return ggml_reshape_4d(c, out, out->ne[0], out->ne[1], 1, c_out);
    }
    if (scale != 1.0f) {
        x = ggml_scale(c, vx_dense_rows(c, x), scale);
    }
    const int64_t n          = x->ne[3] / in_channels;
    ggml_tensor*  bias       = scale == 1.0f ? fusable_bias(b, c_out) : nullptr;
    ggml_tensor*  out        = direct ? nullptr
                                      : conv_3d_by_kernel(ctx, x, w, bias, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2);
    const bool    bias_added = out != nullptr && bias != nullptr;
    // Without the direct switch, a kernel of the back-end may compute the
    // convolution without the unfold.
    if (out == nullptr) {
        if (direct) {
            out = ggml_conv_3d_direct(c, w, x, s0, s1, s2, p0, p1, p2, d0, d1, d2, static_cast<int>(in_channels),
                                      static_cast<int>(n), static_cast<int>(c_out));
        } else if (prec_f32) {
            ggml_tensor*  cols  = ggml_im2col_3d(c, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2, w->type);
            const int64_t w_out = cols->ne[1];
            const int64_t h_out = cols->ne[2];
            const int64_t d_out = cols->ne[3] / n;
            ggml_tensor*  lhs   = ggml_reshape_2d(c, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
            ggml_tensor*  rhs   = ggml_reshape_2d(c, ggml_ext_cont(ctx, w), w->ne[0] * w->ne[1] * w->ne[2] * in_channels, c_out);
            out                 = ggml_mul_mat(c, lhs, rhs);
            ggml_prec_set_acc(out, GGML_PREC_F32);
            out = ggml_reshape_4d(c, out, w_out * h_out, d_out, n, c_out);
            out = ggml_cont(c, ggml_permute(c, out, 0, 1, 3, 2));
            out = ggml_reshape_4d(c, out, w_out, h_out, d_out, c_out * n);
        } else {
            out = ggml_conv_3d(c, w, x, in_channels, s0, s1, s2, p0, p1, p2, d0, d1, d2);
            if (ctx->backend != nullptr && !backend_supports_subgraph(ctx->backend, out, x, w)) {
                ggml_tensor* alt = ggml_conv_3d_direct(c, w, x, s0, s1, s2, p0, p1, p2, d0, d1, d2,
                                                       static_cast<int>(in_channels), static_cast<int>(n),
                                                       static_cast<int>(c_out));
                if (ggml_backend_supports_op(ctx->backend, alt)) {
                    out = alt;
                }
            }
        }
    }
    return conv_3d_finish(c, out, bias_added ? nullptr : b, scale);
}

ggml_tensor* ggml_ext_conv_3d_kernel(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                     int64_t in_channels, int s0, int s1, int s2, int p0, int p1, int p2,
                                     float scale) {
    ggml_context* c    = ctx->ggml_ctx;
    ggml_tensor*  in   = scale != 1.0f ? ggml_scale(c, vx_dense_rows(c, x), scale) : x;
    ggml_tensor*  bias = scale == 1.0f ? fusable_bias(b, w->ne[3] / in_channels) : nullptr;
    ggml_tensor*  out  = conv_3d_by_kernel(ctx, in, w, bias, in_channels, s0, s1, s2, p0, p1, p2, 1, 1, 1);
    return out != nullptr ? conv_3d_finish(c, out, bias != nullptr ? nullptr : b, scale) : nullptr;
}

ggml_tensor* ggml_ext_resampled_snake(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* up_filter,
                                      ggml_tensor* down_filter, ggml_tensor* log_alpha, ggml_tensor* log_beta,
                                      float eps) {
    ggml_backend_dev_t dev = ctx->backend != nullptr ? ggml_backend_get_device(ctx->backend) : nullptr;
    if (dev == nullptr) {
        return nullptr;
    }
    vx_ggml_register_extensions(ctx->backend);
    const VXResampledSnakeAttributes a{eps};
    ggml_tensor*                     srcs[5] = {x, log_alpha, log_beta, up_filter, down_filter};
    ggml_tensor* node = ggml_ext_op_create(ctx->ggml_ctx, vx_ggml_resampled_snake_op(), srcs, 5, &a);
    return node != nullptr && ggml_ext_dev_supports_op(dev, node) ? node : nullptr;
}
