/*
 * Builds ggml graph nodes for audio sequences whose time axis is the fastest dimension.
 * init_params has to come first, since it creates the tensors that forward later looks up by name;
 * forward computes no samples itself but wires operations that run with the graph. Activation1D
 * joins the pieces: it pads, stretches the signal with a transposed convolution, applies
 * SnakeBeta1D and filters back down, unless one fused node can stand in for that chain.
 */
#include "model/vae/ltxav/ltxav_audio_blocks.h"

#include <vector>

namespace LTXAV {

ggml_type audio_weight_type(const TensorStorageMap& tensors, const std::string& name) {
    const auto entry = tensors.find(name);
    if (entry == tensors.end()) {
        return GGML_TYPE_F16;
    }
    // GGML_TYPE_COUNT marks an entry without a conversion target. A stored BF16 without a target
    // ends as F16, a stored F16 with target F32 ends as F32, and a quantized result is rejected
    // below.
    ggml_type type = entry->second.target_type != GGML_TYPE_COUNT ? entry->second.target_type : entry->second.type;
    if (type == GGML_TYPE_BF16) {
        type = GGML_TYPE_F16;
    }
    // The unfold-and-product convolution takes float kernels only.
    ggml_block_require(type == GGML_TYPE_F32 || type == GGML_TYPE_F16, name,
                       "type == GGML_TYPE_F32 || type == GGML_TYPE_F16");
    return type;
}

// ---- Conv1D ------------------------------------------------------------------------------

void Conv1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    const ggml_type wtype = audio_weight_type(tensor_storage_map, prefix + "weight");
    params["weight"]      = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = ggml_conv_1d(ctx->ggml_ctx, params["weight"], x, stride, padding, dilation); // [T', out, N]
    if (bias) {
        // The shape [1, out, 1, 1] spreads one bias per channel over time and batch. Adding in
        // place overwrites only the fresh convolution result, not the caller's x.
        y = ggml_add_inplace(ctx->ggml_ctx, y, ggml_reshape_4d(ctx->ggml_ctx, params["bias"], 1, out_channels, 1, 1));
    }
    return y;
}

// ---- ConvTranspose1D ---------------------------------------------------------------------

void ConvTranspose1D::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["weight"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kernel_size, out_channels, in_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* ConvTranspose1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(dilation == 1);
    // ggml's transposed convolution accepts only padding 0 and dilation 1, hence the assert above
    // and the crop below. With T = 4, stride 2, K = 4 and padding 1 it yields 10 samples, and the
    // slice [1, 9) leaves 8.
    ggml_tensor* y = ggml_conv_transpose_1d(ctx->ggml_ctx, params["weight"], x, stride, 0, 1); // [(T-1)·s + K, out]
    if (padding > 0) {
        y = ggml_ext_slice(ctx, y, 0, padding, y->ne[0] - padding); // [(T-1)·s + K - 2p, out]
    }
    if (bias) {
        y = ggml_add_inplace(ctx->ggml_ctx, y, ggml_reshape_4d(ctx->ggml_ctx, params["bias"], 1, out_channels, 1, 1));
    }
    return y;
}

// ---- SnakeBeta1D -------------------------------------------------------------------------

void SnakeBeta1D::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["beta"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* SnakeBeta1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor*  a = ggml_reshape_4d(c, ggml_exp(c, params["alpha"]), 1, channels, 1, 1);
    ggml_tensor*  b = ggml_reshape_4d(c, ggml_exp(c, params["beta"]), 1, channels, 1, 1);
    ggml_tensor*  e = ggml_ext_scale(ctx, ggml_ext_ones(ctx, 1, 1, 1, 1), eps);
    // e^beta can underflow to zero for a very negative beta; eps keeps the divisor above zero.
    ggml_tensor*  d = ggml_add(c, b, e); // [1, C]
    ggml_tensor*  s = ggml_sin(c, ggml_mul(c, x, a));
    return ggml_add(c, x, ggml_div(c, ggml_mul(c, s, s), d));
}

// ---- Activation1D ------------------------------------------------------------------------

Activation1D::Activation1D(int64_t channels) : channels(channels) {
    blocks["act"] = std::make_shared<SnakeBeta1D>(channels, 1e-9f);
}

void Activation1D::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    params["upsample.filter"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, up_kernel_size, 1, 1);
    const ggml_type down_type = audio_weight_type(tensor_storage_map, prefix + "downsample.lowpass.filter");
    params["downsample.lowpass.filter"] = ggml_new_tensor_3d(ctx, down_type, down_kernel_size, 1, 1);
}

ggml_tensor* Activation1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int r   = up_ratio;
    const int K   = up_kernel_size;
    const int Kd  = down_kernel_size;
    // The edge copies keep the filter from running into silence at the ends. With K = 12 and r = 2
    // this is 5 input samples per side, cropped again after up-sampling.
    const int pad = K / r - 1;
    auto      act = std::static_pointer_cast<SnakeBeta1D>(blocks["act"]);

    // One pass per channel row where the back-end has the kernel (F32 sums,
    // as the reference computes them); the chain of graph operations below
    // otherwise.
    if (r == 2 && down_ratio == 2) {
        ggml_tensor* fused = ggml_ext_resampled_snake(ctx, x, params["upsample.filter"],
                                                      params["downsample.lowpass.filter"], act->params["alpha"],
                                                      act->params["beta"], act->eps);
        if (fused != nullptr) {
            return fused; // [T, C]
        }
    }

    x              = replicate_pad_1d(ctx, x, pad, pad);                                // [T + 2·pad, C]
    ggml_tensor* y = depthwise_conv_transpose1d(ctx, x, params["upsample.filter"], r); // [K + r·(T + 2·pad - 1), C]
    // Removes the stretched padding and the filter's own overhang, the right side taking the extra
    // sample when K - r is odd. For K = 12, r = 2 and pad = 5 both crops are 15, so 12 + 2·(T + 9)
    // = 2T + 30 samples become 2T.
    const int64_t crop_left  = pad * r + (K - r) / 2;
    const int64_t crop_right = pad * r + (K - r + 1) / 2;
    y = ggml_ext_slice(ctx, y, 0, crop_left, y->ne[0] - crop_right); // [r·T, C]

    y = act->forward(ctx, y);

    // An even kernel has no centre tap, so the left side gets one sample less. Kd = 12 pads 5 and
    // 6, and the stride of 2 then gives (2T + 11 - 12) / 2 + 1 = T samples in integer division.
    const int down_left = Kd % 2 == 0 ? Kd / 2 - 1 : Kd / 2;
    y                   = replicate_pad_1d(ctx, y, down_left, Kd / 2); // [r·T + Kd - 1, C]
    GGML_ASSERT(y->ne[3] == 1);

    ggml_tensor* f = params["downsample.lowpass.filter"];
    // ggml_n_dims ignores trailing dimensions of one, so the [12, 1, 1] filter counts as
    // one-dimensional here.
    if (ggml_n_dims(f) == 1 || ggml_n_dims(f) == 3) {
        f = ggml_reshape_4d(ctx->ggml_ctx, f, Kd, 1, 1, 1);
    }
    f = ggml_ext_repeat_4d(ctx, f, Kd, 1, y->ne[1], 1);                // [Kd, 1, C, 1]: one copy per channel
    y = ggml_conv_1d_dw(ctx->ggml_ctx, f, y, down_ratio, 0, 1);        // [T, C, 1]
    return ggml_reshape_4d(ctx->ggml_ctx, y, y->ne[0], y->ne[1], 1, 1); // [T, C]
}

// ---- graph helpers -----------------------------------------------------------------------

ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t left, int64_t right) {
    if (left > 0) {
        ggml_tensor* first = ggml_ext_slice(ctx, x, 0, 0, 1);
        GGML_ASSERT(first->ne[0] == 1);
        first = ggml_ext_repeat_4d(ctx, first, left, x->ne[1], x->ne[2], x->ne[3]);
        x     = ggml_concat(ctx->ggml_ctx, first, x, 0); // [left + T, C, N, M]
    }
    if (right > 0) {
        // The front copies do not disturb this: the final sample is still the original last one.
        // [a, b, c] with left 2 and right 1 becomes [a, a, a, b, c, c]. Padding needs at least one
        // sample to copy.
        ggml_tensor* last = ggml_ext_slice(ctx, x, 0, x->ne[0] - 1, x->ne[0]);
        GGML_ASSERT(last->ne[0] == 1);
        last = ggml_ext_repeat_4d(ctx, last, right, x->ne[1], x->ne[2], x->ne[3]);
        x    = ggml_concat(ctx->ggml_ctx, x, last, 0); // [.. + right, C, N, M]
    }
    return x;
}

// Expresses the transposed convolution as a plain one: zeros spread the samples apart, and the
// reversed filter cancels ggml's unflipped sliding product. For x = [1, 2], filter [a, b, c] and
// stride 2, the signal [1, 0, 2, 0] gives [a, b, c + 2a, 2b, 2c, 0] before the trailing cut and
// the scaling.
ggml_tensor* depthwise_conv_transpose1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* filter, int stride) {
    GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(filter->ne[1] == 1);
    GGML_ASSERT(filter->ne[2] == 1 && filter->ne[3] == 1);
    GGML_ASSERT(ctx != nullptr);
    ggml_context* c        = ctx->ggml_ctx;
    const int64_t T        = x->ne[0];
    const int64_t channels = x->ne[1];
    const int64_t K        = filter->ne[0];
    const int64_t s        = stride;

    // Zero insertion: each sample followed by s - 1 zeros.
    ggml_tensor* signal = ggml_reshape_3d(c, ggml_is_contiguous(x) ? x : ggml_cont(c, x), 1, T, channels); // [1, T, C]
    if (s > 1) {
        ggml_tensor* zeros = ggml_ext_scale(ctx, signal, 0.0f);
        for (int64_t i = 1; i < s; ++i) {
            signal = ggml_concat(c, signal, zeros, 0); // [i + 1, T, C]
        }
    }
    // The zeros lie on the fastest axis, so flattening interleaves them with the samples. With
    // channels as batch entries, one single-channel filter serves each of them without mixing.
    signal = ggml_reshape_3d(c, signal, T * s, 1, channels); // [T·s, 1, C]: channels in the batch position

    // The filter reversed in time.
    std::vector<ggml_tensor*> taps;
    for (int64_t k = K - 1; k >= 0; --k) {
        taps.push_back(K == 1 ? filter : ggml_ext_slice(ctx, filter, 0, k, k + 1));
    }
    ggml_tensor* reversed = taps[0];
    for (size_t i = 1; i < taps.size(); ++i) {
        reversed = ggml_concat(c, reversed, taps[i], 0);
    }
    GGML_ASSERT(reversed->ne[2] == 1);
    GGML_ASSERT(reversed->ne[3] == 1);

    ggml_tensor*  out      = ggml_conv_1d(c, reversed, signal, 1, static_cast<int>(K - 1), 1); // [T·s + K - 1, 1, C]
    const int64_t out_time = K + s * (T - 1);
    // The zeros inserted after the last sample leave s - 1 surplus outputs at the end; stride 1
    // leaves none.
    if (out->ne[0] > out_time) {
        out = ggml_ext_slice(ctx, out, 0, 0, out_time); // [out_time, 1, C]
    }
    GGML_ASSERT(out->ne[0] == out_time);
    GGML_ASSERT(out->ne[1] == 1);
    GGML_ASSERT(out->ne[2] == channels);
    // Only one in s inputs is a real sample, so the factor s restores the level for a filter whose
    // taps sum to one.
    out = ggml_ext_scale(ctx, out, static_cast<float>(s));
    return ggml_reshape_4d(c, out, out_time, channels, 1, 1); // [out_time, C]
}

} // namespace LTXAV
