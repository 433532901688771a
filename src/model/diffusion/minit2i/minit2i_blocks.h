// The blocks of the MiniT2I transformer: the two-convolution patch embedding,
// the timestep embedder, the SwiGLU feed-forward, the text-only preamble
// block, the joint image-text block and the output layer. Parameter shapes
// in the tensor library's order (a linear weight is [in, out]).
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"

namespace MiniT2I {

constexpr float kNormEps = 1e-6f;

// "proj1": patch x patch convolution with stride patch, no bias, into
// `bottleneck` channels; "proj2": 1x1 convolution with bias to `hidden`.
class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden);

    // image [W, H, c, N] -> tokens [hidden, (W/patch)*(H/patch), N], row-major over the patch grid.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image);
};

// "mlp.0" (frequency width -> hidden) and "mlp.2" (hidden -> hidden), both
// with F32 weights and biases.
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t hidden, int64_t frequency_width = 256);
};

// w2(silu(w1(x)) * w3(x)) without biases; the inner width is `hidden`
// rounded up to a multiple of 8.
class SwiGLUMlp : public UnaryBlock {
public:
    int64_t inner;

    SwiGLUMlp(int64_t dim, int64_t hidden);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override; // [dim, L, N]
};

// Self-attention and feed-forward over the text stream alone: "norm1",
// "qkv", "q_norm"/"k_norm" (per head), "attn_proj", "norm2", "mlp".
class PlainTextTransformerBlock : public GGMLBlock {
public:
    int64_t heads, head_dim;

    PlainTextTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float mlp_ratio);

    // x [dim, L, N], pe [2, 2, head_dim/2, L] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

// Joint attention over image and text tokens, each stream with its own
// norms, projections and feed-forward; one q/k norm pair serves both.
class DoubleStreamDiTBlock : public GGMLBlock {
public:
    int64_t heads, head_dim;

    DoubleStreamDiTBlock(int64_t img_dim, int64_t txt_dim, int64_t heads, int64_t head_dim, float mlp_ratio);

    // x [img_dim, M, N], t [txt_dim, L, N], pe [2, 2, head_dim/2, L + M] (text
    // rows first) -> (image tokens, text).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t,
                                                  ggml_tensor* pe);
};

// "norm_final" and "linear" to patch * patch * out_channels values per token.
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t patch, int64_t out_channels);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x); // [patch*patch*out_channels, L, N]
};

} // namespace MiniT2I
