// The Krea2 text-fusion transformer and text MLP.

#include "model/diffusion/krea2/krea2_text_fusion.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "model/diffusion/krea2/krea2_blocks.h"

namespace Krea2 {

namespace {

// Condenses several LLM hidden layers per text token into one vector and brings it to the model
// width. A first stage of blocks attends across the layers of a single token, a projector then
// takes a weighted sum over the layers, and a second stage attends across the tokens. The text MLP
// follows as a separate step. This constant sets the length of both stages, in the constructor as
// well as in forward, so the two stay in agreement.
constexpr int kFusionBlocks = 2; // of each stage

} // namespace

// ---- text-fusion block -------------------------------------------------------------------

KreaTextFusionBlock::KreaTextFusionBlock(int64_t width, int64_t heads, int64_t kv_heads, int64_t mlp_ratio,
                                         float eps) {
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(width, eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(width, eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(width, heads, kv_heads, eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(width, mlp_ratio);
}

ggml_tensor* KreaTextFusionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g    = ctx->ggml_ctx;
    // Attention takes more than one input, so it is fetched by type and not run through unary.
    auto          attn = std::static_pointer_cast<KreaAttention>(blocks.at("attn"));
    // No rotary table is passed, which selects the attention's plain path, and no mask, so all
    // entries along dimension 1 see each other.
    x = ggml_add(g, x, attn->forward(ctx, unary(*this, ctx, "prenorm", x), nullptr, nullptr));
    return ggml_add(g, x, unary(*this, ctx, "mlp", unary(*this, ctx, "postnorm", x))); // [width, L, M]
}

// ---- text-fusion transformer -------------------------------------------------------------

KreaTextFusionTransformer::KreaTextFusionTransformer(const Krea2Config& config) : config(config) {
    for (int i = 0; i < kFusionBlocks; i++) {
        for (const char* stage : {"layerwise_blocks.", "refiner_blocks."}) {
            blocks[stage + std::to_string(i)] = std::make_shared<KreaTextFusionBlock>(
                config.text_dim, config.text_heads, config.text_kv_heads, config.mlp_ratio, config.eps);
        }
    }
    // One weight per hidden layer and no bias. Its input width is what the size detection reads as
    // text_layers.
    blocks["projector"] = std::make_shared<Linear>(config.text_layers, 1, false);
}

ggml_tensor* KreaTextFusionTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* text) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t D = config.text_dim, K = config.text_layers;
    // Checked before the reshape so that a text encoder with another width or layer count is
    // reported with its sizes. With the defaults a token has 2560 · 12 = 30720 channels.
    if (text->ne[0] != D * K || text->ne[3] != 1) {
        throw std::runtime_error(vx_format(
            "Krea2 text fusion: the text is [%lld, %lld, %lld, %lld], expected %lld channels (%lld layers of %lld) "
            "per token",
            (long long)text->ne[0], (long long)text->ne[1], (long long)text->ne[2], (long long)text->ne[3],
            (long long)(D * K), (long long)K, (long long)D));
    }
    const int64_t T = text->ne[1], N = text->ne[2];

    // Layer k of a token occupies channels k·D to (k + 1)·D - 1, so the reshape alone separates
    // the layers. Folding T into the batch dimension keeps the first stage's attention within one
    // token.
    ggml_tensor* x = ggml_reshape_3d(g, ggml_ext_cont(ctx, text), D, K, T * N); // [D, K, T·N]
    for (int i = 0; i < kFusionBlocks; i++) {
        x = unary(*this, ctx, "layerwise_blocks." + std::to_string(i), x); // [D, K, T·N]
    }
    // The projector works on dimension 0, so the layer axis has to move there. A transpose is only
    // a view, and ggml_cont lays it out in memory for the steps that follow.
    x = ggml_cont(g, ggml_transpose(g, x)); // [K, D, T·N]
    x = unary(*this, ctx, "projector", x);  // [1, D, T·N]
    // Drops the axis of length 1 and separates tokens from batch again, so the second stage
    // attends along T.
    x = ggml_reshape_3d(g, x, D, T, N);     // [D, T, N]
    for (int i = 0; i < kFusionBlocks; i++) {
        x = unary(*this, ctx, "refiner_blocks." + std::to_string(i), x); // [D, T, N]
    }
    return x;
}

// ---- text MLP ----------------------------------------------------------------------------

KreaTextMLP::KreaTextMLP(const Krea2Config& config) {
    // Key "2" is left out because that position is the GELU, which has no weights. The norm works
    // at the text width, before the first layer changes it to the model width.
    blocks["0"] = std::make_shared<KreaRMSNorm>(config.text_dim, config.eps);
    blocks["1"] = std::make_shared<Linear>(config.text_dim, config.features, true);
    blocks["3"] = std::make_shared<Linear>(config.features, config.features, true);
}

ggml_tensor* KreaTextMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, ctx, "1", unary(*this, ctx, "0", x)); // [F, T, N]
    // h is an intermediate result with no other reader, unlike the time embedding in the timestep
    // path.
    return unary(*this, ctx, "3", ggml_ext_gelu(ctx, h, true));        // [F, T, N]
}

} // namespace Krea2
