// The blocks of the Wan video transformer: self-attention with the rotary
// table, the text and image-and-text cross-attentions, the modulated
// transformer block and the output head. Token sequences are [dim, L, N];
// modulation vectors are [dim, 1, n_t] with n_t 1 (one timestep) or one per
// frame (tokens frame-major, L / n_t tokens per frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "model/common/ggml_block.h"
#include "model/diffusion/wan/wan_config.h"

namespace WAN {

// x·e and x + e, where a per-frame e [dim, 1, F] (F > 1) applies to each
// frame's L / F consecutive tokens; otherwise ordinary broadcasting.
ggml_tensor* modulate_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* e);
ggml_tensor* modulate_add(ggml_context* ctx, ggml_tensor* x, ggml_tensor* e);

// Returns its input; owns no tensors (norms that a configuration turns off).
class Identity : public UnaryBlock {
public:
    ggml_tensor* forward(GGMLRunnerContext*, ggml_tensor* x) override { return x; }
};

class WanSelfAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;

    WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);

    // x [dim, L, N], pe [2, 2, R, L] rotating the first 2R channels of each
    // head, mask null or additive [L, L] -> [dim, L, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

protected:
    ggml_tensor* attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v);
};

class WanCrossAttention : public WanSelfAttention {
public:
    using WanSelfAttention::WanSelfAttention;

    // x [dim, L, N], context [dim, Lc, N] whose first `image_tokens` tokens
    // are image tokens -> [dim, L, N].
    virtual ggml_tensor* cross_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                       int64_t image_tokens) = 0;
};

// Attends to the whole context; the image-token count is not read.
class WanT2VCrossAttention : public WanCrossAttention {
public:
    using WanCrossAttention::WanCrossAttention;

    ggml_tensor* cross_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                               int64_t image_tokens) override;
};

// Attends to the image tokens and to the text tokens with separate key and
// value projections and sums the two results before the output projection.
class WanI2VCrossAttention : public WanCrossAttention {
public:
    WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);

    ggml_tensor* cross_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                               int64_t image_tokens) override;
};

class WanAttentionBlock : public GGMLBlock {
public:
    int64_t dim;

    WanAttentionBlock(int64_t dim, int64_t ffn_dim, int64_t num_heads, bool t2v_cross_attn, bool qk_norm,
                      bool cross_attn_norm, float eps);

    // "modulation" [dim, 6, 1], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [dim, L, N], e0 [dim, 6, n_t], context [dim, Lc, N] -> [dim, L, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e0, ggml_tensor* pe,
                                 ggml_tensor* context, int64_t image_tokens);
};

// A block of the control chain beside the main blocks: the main block's
// computation on the control state with its own weights, "before_proj"
// (block 0 only: folds the latent's tokens into the state) and "after_proj"
// (the hint added to the main chain).
class VaceWanAttentionBlock : public WanAttentionBlock {
public:
    int block_id;

    VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                          bool cross_attn_norm, float eps, int block_id);

    // c, x0 [dim, L, N] and the main block's other inputs -> {hint, new c},
    // both [dim, L, N].
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* c, ggml_tensor* x0,
                                                  ggml_tensor* e0, ggml_tensor* pe, ggml_tensor* context,
                                                  int64_t image_tokens);
    using WanAttentionBlock::forward;
};

class Head : public GGMLBlock {
public:
    int64_t dim;

    Head(int64_t dim, int64_t out_dim, const std::array<int, 3>& patch_size, float eps);

    // "modulation" [dim, 2, 1], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [dim, L, N], e [dim, n_t] -> [out_dim·pt·ph·pw, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);
};

} // namespace WAN
