// The blocks of the Iris-3B network: the self-attention and transformer block
// of its text embedder, the trunk block (two-stream with image "_x" and text
// "_y" weights, or single-stream over both) and the pixel block that refines
// the pixel tokens of every patch. Every RMS norm has epsilon 1e-6.
// Shapes in the tensor library's order: tokens [C, L, N].
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/pid/pid.h"

namespace Iris {

// The shared rotary self-attention (keys and values unscaled).
using SelfAttention = Pid::SelfAttention;

// Pre-norm attention and MLP: the plain MLP is "mlp.0", SiLU, "mlp.2" (with
// biases), the gated one a Pid::FeedForward "mlp".
class TextBlock : public GGMLBlock {
public:
    bool gated;

    TextBlock(int64_t dim, int64_t heads, int64_t mlp_hidden, bool gated);

    // x [dim, len, N], mask [len, len] or null -> [dim, len, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask);
};

// The stacked text-encoder layers of every token slot: two layer blocks
// across the layers of one token, a learned pooling of the layers, the
// projection to the trunk width and two masked refiner blocks.
class TextEmbedder : public GGMLBlock {
public:
    int64_t text_dim;
    int64_t text_layers;

    TextEmbedder(int64_t text_dim, int64_t text_layers, int64_t text_heads, int64_t text_mlp_hidden,
                 int64_t hidden_size, int64_t heads, int64_t mlp_hidden);

    // text [text_dim·text_layers, nt, N], mask [nt, nt] -> [hidden_size, nt, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* text, ggml_tensor* mask);
};

// One trunk block; modulation vectors are [6·hidden, 1, N] (shift, scale and
// gate of the attention, then of the MLP).
class TrunkBlock : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t head_dim;
    int64_t heads;
    int64_t kv_heads;
    bool    two_stream;

    TrunkBlock(int64_t hidden_size, int64_t head_dim, int64_t heads, int64_t kv_heads, int64_t mlp_hidden,
               bool two_stream);

    // "adaln_img.bias" and "adaln_txt.bias" (two-stream) or "adaln.bias", F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // image [hidden, L, N], text [hidden, nt, N], table [2, 2, head_dim/2, nt + L]
    // -> (image, text). Single-stream blocks ignore the text modulation.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* text,
                                                  ggml_tensor* image_mod, ggml_tensor* text_mod, ggml_tensor* table);

    ggml_tensor* norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
    ggml_tensor* linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);

    struct QKV {
        ggml_tensor* q; // [head_dim, heads, len, N]
        ggml_tensor* k; // [head_dim, kv_heads, len, N]
        ggml_tensor* v; // [head_dim, kv_heads, len, N]
    };
    // The normalised queries and keys and the values of x (suffix "_x", "_y" or "").
    QKV project(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& suffix);
    // The gated attention output o and the MLP added to the stream x, whose
    // modulated, normalised input was xn; chunks are the six modulation parts.
    ggml_tensor* finish(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* xn, ggml_tensor* o,
                        const std::vector<ggml_tensor*>& chunks, const std::string& suffix);

private:
    ggml_tensor* attend(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* table);
};

// Refines the pixel tokens of every patch: the patch's pixels compressed into
// one token, attention across the patches, expanded back; then a per-pixel
// MLP; both branch outputs scaled and shifted by a per-pixel modulation of
// the patch condition.
class PixelBlock : public GGMLBlock {
public:
    int64_t pixel_dim;
    int64_t pixels; // p²

    PixelBlock(int64_t hidden_size, int64_t patch_size, int64_t pixel_dim, int64_t pixel_hidden, int64_t pixel_heads);

    // t [pixel_dim, p², L·N], c [hidden, L, N], table [2, 2, d/2, L] -> [pixel_dim, p², L·N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* c, ggml_tensor* table);
};

} // namespace Iris
