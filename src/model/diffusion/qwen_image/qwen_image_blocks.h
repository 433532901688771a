// The blocks of the Qwen-Image transformer: the timestep MLP (also used by
// other families), the timestep projection with its optional integer
// condition, the joint attention of image and text tokens with per-head
// norms, the two-stream transformer block with its adaptive modulation, and
// the modulated output norm.
// Shapes in the tensor library's order: tokens [C, L, N], heads [Hd, H, L, N].
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"

namespace QwenImage {

// linear_2(SiLU(linear_1(sample))); with cond_proj_dim > 0, "cond_proj"
// (no bias) of the condition is added to the sample first.
class TimestepEmbedding : public GGMLBlock {
public:
    // out_dim <= 0 keeps time_embed_dim.
    TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim = 0, int64_t cond_proj_dim = 0,
                      bool sample_proj_bias = true);

    // sample [in_channels, N], condition [cond_proj_dim, N] or null -> [out_dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition = nullptr);
};

// The 256-wide sinusoid of the timesteps through "timestep_embedder"; with the
// additional condition, the "addition_t_embedding" row it selects is added.
class QwenTimestepProjEmbeddings : public GGMLBlock {
public:
    bool use_additional_t_cond;

    QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond);

    // timesteps [N], addition_t_cond I32 [N] (required with the additional
    // condition, ignored without) -> [embedding_dim, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond);
};

// Joint attention: image tokens through "to_q/k/v", text tokens through
// "add_q/k/v_proj", queries and keys RMS-normalised per head, text first in
// the joint sequence, rotary positions on queries and keys; the outputs go
// back through "to_out.0" (image) and "to_add_out" (text).
class QwenImageAttention : public GGMLBlock {
public:
    int64_t dim_head;
    int64_t heads;

    // out_dim < 1 and out_context_dim < 1 mean query_dim.
    QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim = 0,
                       int64_t out_context_dim = 0, bool bias = true, bool out_bias = true, float eps = 1e-6f);

    // img [query_dim, Li, N], txt [query_dim, Lt, N], pe [2, 2, R, Lt + Li]
    // (R <= dim_head / 2 rotated pairs), mask additive or null ->
    // (image output [out_dim, Li, N], text output [out_context_dim, Lt, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

// One two-stream block: image and text tokens keep their own modulation,
// norms and feed-forward and meet in the joint attention.
class QwenImageTransformerBlock : public GGMLBlock {
public:
    bool zero_cond_t;

    QwenImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps, bool zero_cond_t);

    // img [D, Li, N], txt [D, Lt, N], temb [D, N] ([D, 2N] with zero_cond_t:
    // the real timestep's embedding, then timestep 0's), modulate_index
    // [Li, N] of 0 and 1, given exactly with zero_cond_t -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* temb, ggml_tensor* pe,
                                                  ggml_tensor* modulate_index = nullptr);

    // The six modulations shift1, scale1, gate1, shift2, scale2, gate2 of
    // mod_params [6D, N]: [D, N] each; with a modulation index [L, 1], the
    // first column's values for tokens of index 0 and the second's for tokens
    // of index 1: [D, L, 1] each.
    std::vector<ggml_tensor*> get_mod_params_vec(GGMLRunnerContext* ctx, ggml_tensor* mod_params,
                                                 ggml_tensor* modulate_index = nullptr);
};

// "norm"(x) modulated by the scale and shift "linear"(SiLU(emb)) gives.
class AdaLayerNormContinuous : public GGMLBlock {
public:
    AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_dim, bool elementwise_affine, float eps,
                           bool bias);

    // x [D, L, N], emb [conditioning_dim, N] -> [D, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
};

} // namespace QwenImage
