// The Ideogram 4 transformer: one stream of text tokens (projected stacks of
// language-model hidden states) followed by image tokens (2 x 2 latent
// patches) through every layer. A layer is bidirectional attention with
// RMS-normalised query and key heads and a three-axis rotary table, then a
// SwiGLU feed-forward; both sit between RMS norms, their inputs scaled and
// their residuals gated (tanh) by one timestep vector shared by all layers.
// Shapes in the tensor library's order: tokens [C, L, N], heads [Hd, H, L, N].
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/diffusion/ideogram4/ideogram4_config.h"

namespace Ideogram4 {

// Latent [W, H, a·p², N] (channel k·p² + q: autoencoder channel k at patch
// position q) -> tokens [a·p², W·H, N] holding value q·a + k.
ggml_tensor* latent_to_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t ae_channels, int64_t patch_size);
// The inverse: tokens [a·p², W·H, N] -> latent [W, H, a·p², N].
ggml_tensor* tokens_to_latent(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H,
                              int64_t ae_channels, int64_t patch_size);
// Stacked text features [13·D, T, B] (value D·k + d: layer k, channel d) ->
// [13·D, T, B] holding value 13·d + k, the layer fastest.
ggml_tensor* regroup_text_layers(GGMLRunnerContext* ctx, ggml_tensor* context);

// The timestep embedding: "mlp_out"(silu("mlp_in"([sin | cos] of 10·t))).
class Ideogram4EmbedScalar : public GGMLBlock {
public:
    int64_t dim;

    explicit Ideogram4EmbedScalar(int64_t dim);

    // timesteps [N] -> [dim, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

// "qkv" (no bias, [q | k | v]), "norm_q" / "norm_k" per head, rotary
// positions on all head values (halves paired), attention over every token,
// "o" (no bias).
class Ideogram4Attention : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t num_heads;
    int64_t head_dim;

    Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps);

    // x [hidden, L, N], pe [2, 2, head_dim/2, L], mask additive or null -> [hidden, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

// "w2"(silu("w1"(x)) · "w3"(x)), no biases.
class Ideogram4MLP : public GGMLBlock {
public:
    Ideogram4MLP(int64_t dim, int64_t intermediate_size);

    // x [dim, L, N] -> [dim, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Ideogram4TransformerBlock : public GGMLBlock {
public:
    explicit Ideogram4TransformerBlock(const Ideogram4Config& config);

    // x [emb, L, N], pe [2, 2, head_dim/2, L], c [adaln, N] -> [emb, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* c,
                         ggml_tensor* mask = nullptr);
};

// Parameter-free layer norm scaled by 1 + "adaln_modulation"(silu(c)), then
// "linear" to the token values.
class Ideogram4FinalLayer : public GGMLBlock {
public:
    explicit Ideogram4FinalLayer(const Ideogram4Config& config);

    // x [emb, L, N], c [adaln, N] -> [in_channels, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class Ideogram4Transformer : public GGMLBlock {
public:
    Ideogram4Config config;

    explicit Ideogram4Transformer(Ideogram4Config config);

    // x [W, H, in_channels, 1], timesteps [1], context [llm_cond_dim, n_text(, 1)]
    // or null, pe [2, 2, head_dim/2, n_text + W·H], indicator_ids I32
    // [n_text + W·H, 1] -> the negated prediction [W, H, in_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* indicator_ids);
};

} // namespace Ideogram4
