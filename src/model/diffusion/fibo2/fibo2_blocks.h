// The blocks of the Fibo 2.0 transformer: attention with per-head q/k norms
// (self-attention with rotary positions, or cross-attention to a text
// bundle), the SwiGLU feed-forward with its fused form, the perceiver that
// compresses the first text bundle into latent tokens, and the modulated,
// gated transformer block.
// Tokens are [dim, L] in the tensor library's order.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/diffusion/fibo2/fibo2_config.h"
#include "model/diffusion/z_image/z_image_blocks.h"

namespace Fibo2 {

// Projections "to_q" / "to_k" / "to_v" (or "qkv" for a fused self-attention,
// "to_kv" for fused keys and values of any other), "norm_q" / "norm_k" RMS
// norms over each head, "to_out.0"; no biases.
class Attention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t heads;
    bool    fused_qkv;
    bool    fused_kv;

    Attention(const Fibo2Config& config, int64_t kv_width, bool self_attention);

    // x [dim, L], kv [kv_width, M], table [2, 2, R, L] or null -> [dim, L].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv, ggml_tensor* table);
};

// w2(silu(w1(x)) · w3(x)) at exactly ffn_hidden_dim; the fused form keeps
// "w13" (gate half first) in place of "w1" and "w3".
class FeedForward : public ZImage::FeedForward {
public:
    bool fused_w13;

    explicit FeedForward(const Fibo2Config& config);

    // x [dim, L] -> [dim, L]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Queries cross-attend to the text, then attend to each other, then pass a
// feed-forward; each step pre-normed and added.
class PerceiverLayer : public GGMLBlock {
public:
    explicit PerceiverLayer(const Fibo2Config& config);

    // queries [dim, n], text [text_dim, T] -> [dim, n]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* queries, ggml_tensor* text);
};

// "latent_queries" F32 [dim, num_latents], "layers.<i>", "norm_out".
class Perceiver : public GGMLBlock {
public:
    Fibo2Config config;

    explicit Perceiver(Fibo2Config config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // text [text_dim, T], count <= num_latents -> [dim, count]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* text, int64_t count);
};

// Self-attention and feed-forward behind scaled pre-norms and tanh-gated
// post-norms; a gated block also cross-attends to a text bundle through the
// learned scalar gate "cross_attn_gate" (F32 [1]).
class TransformerBlock : public GGMLBlock {
public:
    bool has_cross_attention;

    TransformerBlock(const Fibo2Config& config, bool has_cross_attention);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [dim, lead_count + image_count + rest]; t_image and t_other
    // [adaln_dim, 1] modulate the image tokens and the others (lead and rest);
    // text [text_dim, T] for a gated block, else null -> the same shape as x.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, ggml_tensor* t_image,
                         ggml_tensor* t_other, int64_t lead_count, int64_t image_count, ggml_tensor* text);
};

} // namespace Fibo2
