// The joint-transformer blocks of the Z-Image transformer, shared by the
// networks built the same way: caption and image tokens pass through one
// stack of blocks, each an attention and a gated (SwiGLU) feed-forward behind
// RMS norms, optionally modulated by the timestep; and the modulated output
// layer. Every switch the sharing networks need is a constructor argument.
// Shapes in the tensor library's order: tokens [C, L, N], heads [Hd, H, L, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace ZImage {

// Caption and image token counts are padded to multiples of this.
constexpr int64_t kTokenAlign = 32;

// A modulation chunk [D, N] meets tokens [D, L, N] as [D, 1, N]; a per-token
// chunk [D, L, N] is used as it is.
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s, const ggml_tensor* tokens);

// tokens [D, L, N] followed by the filler [D] repeated up to a multiple of
// kTokenAlign tokens -> [D, L', N].
ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* filler);

// Self-attention with rotary positions on queries and keys. Split form:
// "to_q", "to_k", "to_v", "to_out.0"; fused form: "qkv" (query, key and value
// rows in that order) and "out"; no biases. With q/k norm, "q_norm" and
// "k_norm" RMS-normalise each head. Fewer key/value heads serve consecutive
// groups of query heads.
class JointAttention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool    qk_norm;
    bool    split_projections;
    std::string q_norm_name;
    std::string k_norm_name;

    // The q/k norms are named q_norm_name and k_norm_name.
    JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool norm_affine, bool split_projections, float qk_norm_eps,
                   std::string q_norm_name = "q_norm", std::string k_norm_name = "k_norm");

    // x [dim, L, N], pe [2, 2, R/2, L] (R <= head_dim rotated dims, adjacent
    // pairs), mask additive or null -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

// w2(silu(w1(x)) · w3(x)); the width is `hidden` times the multiplier,
// rounded up to a multiple of `multiple_of`.
class FeedForward : public GGMLBlock {
public:
    // multiple_of must be positive; a multiplier <= 0 keeps `hidden`.
    FeedForward(int64_t dim, int64_t hidden, int64_t multiple_of, float ffn_dim_multiplier);

    // The inner width the constructor arguments give.
    static int64_t inner_width(int64_t hidden, int64_t multiple_of, float ffn_dim_multiplier);

    // x [dim, L, N] -> [dim, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Attention and feed-forward, each between a pre-norm and a post-norm and
// added to the stream. With modulation, "adaLN_modulation.0" turns the
// modulation input into a scale for each pre-normed input and a tanh gate
// for each post-normed branch.
class JointTransformerBlock : public GGMLBlock {
public:
    bool modulation;

    // layer_id has no effect.
    JointTransformerBlock(int32_t layer_id, int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                          int64_t multiple_of, float ffn_dim_multiplier, float norm_eps, bool qk_norm, bool modulation,
                          bool norm_affine = true, bool split_projections = false, float qk_norm_eps = 1e-6f);

    // x [dim, L, N]; adaln_input [min(dim, 256), N] (one modulation per item)
    // or [min(dim, 256), L, N] (one per token), given exactly when the block
    // is modulated -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                         ggml_tensor* adaln_input);
};

// Parameter-free layer norm, scaled by "adaLN_modulation.1"(silu(c)), then
// "linear" to the patch values.
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels);

    // x [hidden, L, N], c [min(hidden, 256), N] -> [patch²·out_channels, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

} // namespace ZImage
