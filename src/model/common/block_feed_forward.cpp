// The feed-forward block and its activation projections.

#include "model/common/block.h"

// Builds the transformer feed-forward layer: an activation projection to the inner width, then a
// Linear to the output width. The projection is a plain or a gated GELU, stored under the same key
// "net.0" and called through UnaryBlock, so FeedForward::forward runs the same way for both.
GELU::GELU(int64_t dim_in, int64_t dim_out, bool bias) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out, bias);
}

ggml_tensor* GELU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto proj = std::static_pointer_cast<Linear>(blocks["proj"]);
    x         = proj->forward(ctx, x);
    return ggml_ext_gelu(ctx, x, true);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    // Twice the width, because the gate uses up half of it: for a dim_out of 1280 the projection
    // yields 2560 and the gated result has 1280.
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out * 2, true);
}

ggml_tensor* GEGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto proj = std::static_pointer_cast<Linear>(blocks["proj"]);
    x         = proj->forward(ctx, x);
    // ggml's gated units assert this layout, so any other one is copied first.
    if (!ggml_is_contiguous_1(x)) {
        x = ggml_cont(ctx->ggml_ctx, x);
    }
    // Swapped: the gate is the second half of each row.
    return ggml_geglu_swapped(ctx->ggml_ctx, x);
}

FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult, Activation activation, bool output_downscale,
                         bool bias) {
    const int64_t inner = dim * mult;
    if (activation == Activation::GELU) {
        blocks["net.0"] = std::make_shared<GELU>(dim, inner, bias);
    } else {
        // The bias flag does not reach this form: its projection is built with a bias in every
        // case.
        blocks["net.0"] = std::make_shared<GEGLU>(dim, inner);
    }
    // The Linear multiplies its input by this and undoes it on the output, so an input of 256
    // enters the product as 2 and intermediate sums stay small.
    const float scale = output_downscale ? 1.0f / 128.0f : 1.0f;
    blocks["net.2"]   = std::make_shared<Linear>(inner, dim_out, bias, false, false, scale);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto act = std::static_pointer_cast<UnaryBlock>(blocks["net.0"]);
    auto out = std::static_pointer_cast<Linear>(blocks["net.2"]);
    // The wide output product overflows half-precision accumulators on these back-ends.
    out->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;
    x                            = act->forward(ctx, x);
    return out->forward(ctx, x);
}
