// The blocks of the Boogu Image transformer: the time and caption embedding,
// the zero-initialised modulated RMS norm, attention with per-head RMS norms
// and grouped key/value heads, the SwiGLU feed-forward, the single-stream
// transformer block (modulated or plain), the double-stream block with its
// joint image/text attention, and the modulated output layer.
// Shapes in the tensor library's order: tokens [D, L, N], heads [d, H, L, N],
// modulation vectors [A, N].
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"

namespace BooguImage {

// The time embedding [A, N] (QwenImage::TimestepEmbedding of the 256-wide sinusoid
// of t_scale·t) and the caption tokens [D, Lt, N] ("caption_embedder.0" RMS
// norm, then "caption_embedder.1").
class LuminaCombinedTimestepCaptionEmbedding : public GGMLBlock {
public:
    int64_t frequency_dim;
    float   t_scale;

    LuminaCombinedTimestepCaptionEmbedding(int64_t hidden_size, int64_t cap_feat_dim, int64_t frequency_dim,
                                           float eps, float t_scale);

    // t [N], caption [Cc, Lt, N] -> (time embedding [A, N], caption tokens [D, Lt, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* caption);
};

// The output of LuminaRMSNormZero: the scaled norm and three more chunks [D, N].
struct NormZeroOut {
    ggml_tensor* x;
    ggml_tensor* c1;
    ggml_tensor* c2;
    ggml_tensor* c3;
};

// "linear"(SiLU(c)) split into four chunks c0..c3; norm(x)·(1 + c0).
class LuminaRMSNormZero : public GGMLBlock {
public:
    LuminaRMSNormZero(int64_t dim, int64_t adaln_dim, float eps);

    // x [D, L, N], c [A, N].
    NormZeroOut forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

// Self-attention (keys and values from y) with per-head RMS norms and rotary
// positions; K key/value heads serve consecutive groups of the H query heads.
class Attention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;

    Attention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps);

    // x [D, L, N], y [D, Ly, N], pe [2, 2, r/2, L] (L == Ly) -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);
};

// "linear_2"(SiLU("linear_1"(x)) · "linear_3"(x)), inner width `inner`
// rounded up to a multiple of `multiple_of`; no biases.
class LuminaFeedForward : public GGMLBlock {
public:
    LuminaFeedForward(int64_t dim, int64_t inner, int64_t multiple_of);

    // x [D, L, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Attention and feed-forward between RMS pre- and post-norms, added to the
// stream; with modulation, "norm1" is a LuminaRMSNormZero whose chunks scale
// the feed-forward input and gate both branches.
class BooguImageTransformerBlock : public GGMLBlock {
public:
    bool modulation;

    BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of, float eps,
                               bool modulation);

    // x [D, L, N], pe [2, 2, r/2, L], c [A, N] (read only with modulation) -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* c,
                         ggml_tensor* mask = nullptr);
};

// One attention over the text tokens followed by the image tokens, each
// stream with its own projections ("processor.instruct_*", "processor.img_*")
// and shared per-head norms; each stream's part of the result goes through
// its own output projection, then both through "to_out.0".
class BooguImageJointAttention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;

    BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads);

    // img [D, Lm, N], txt [D, Lt, N], pe [2, 2, r/2, Lt + Lm] -> [D, Lt + Lm, N], text first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* pe,
                         ggml_tensor* mask = nullptr);
};

// Image and text streams kept apart, with a joint attention over both and an
// image self-attention; the five modulated norms all read the block's inputs.
class BooguImageDoubleStreamBlock : public GGMLBlock {
public:
    BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of, float eps);

    // img [D, Lm, N], txt [D, Lt, N], pe for Lt + Lm tokens, pe_img for the
    // Lm image tokens, c [A, N] -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* pe_img, ggml_tensor* c);
};

// A weightless layer norm scaled by "linear_1"(SiLU(c)), then "linear_2".
class LuminaLayerNormContinuous : public GGMLBlock {
public:
    LuminaLayerNormContinuous(int64_t dim, int64_t conditioning_dim, int64_t out_dim);

    // x [D, L, N], c [A, N] -> [out_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

} // namespace BooguImage
