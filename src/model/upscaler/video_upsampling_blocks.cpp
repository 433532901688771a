// Blocks of the learned video-latent upscalers.
#include "model/upscaler/video_upsampling_blocks.h"

#include <memory>

#include "model/common/dit.h"

namespace LTXVUpsampler {

namespace {

// The parameter as the build context's weight adapter patches it (itself
// without an adapter).
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx, t, name) : t;
}

// [W, H, A, B] -> [W, H, B, A], contiguous.
ggml_tensor* swap_outer(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 1, 3, 2));
}

std::shared_ptr<Conv3d> conv3x3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv3d>(in, out, std::tuple<int, int, int>{3, 3, 3}, std::tuple<int, int, int>{1, 1, 1},
                                    std::tuple<int, int, int>{1, 1, 1});
}

} // namespace

// ---- VideoGroupNorm ----------------------------------------------------------------------

VideoGroupNorm::VideoGroupNorm(int32_t num_groups, int64_t num_channels, float eps)
    : num_groups(num_groups), num_channels(num_channels), eps(eps) {}

void VideoGroupNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix     = prefix;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
}

ggml_tensor* VideoGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[3] == num_channels);
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    const int64_t T = x->ne[2];
    const int64_t C = x->ne[3];
    // The library's group norm takes a group over extents 0, 1 and its slice
    // of extent 2, so frames folded into extent 1 share the statistics.
    ggml_tensor* h = ggml_reshape_4d(ctx->ggml_ctx, ggml_ext_cont(ctx, x), W, H * T, C, 1); // [W, H·T, C, 1]
    h              = ggml_group_norm(ctx->ggml_ctx, h, num_groups, eps);
    ggml_tensor* w = ggml_reshape_4d(ctx->ggml_ctx, patched(ctx, params["weight"], prefix + "weight"), 1, 1, C, 1);
    ggml_tensor* b = ggml_reshape_4d(ctx->ggml_ctx, patched(ctx, params["bias"], prefix + "bias"), 1, 1, C, 1);
    h              = ggml_mul_inplace(ctx->ggml_ctx, h, w);
    h              = ggml_add_inplace(ctx->ggml_ctx, h, b);
    return ggml_reshape_4d(ctx->ggml_ctx, h, W, H, T, C); // [W, H, T, C]
}

} // namespace LTXVUpsampler
