// SeFi-Image dual timestep embedding.

#include "model/diffusion/flux/sefi_image_embeddings.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace SefiImage {

SefiTimestepEmbedding::SefiTimestepEmbedding(int64_t in_dim, int64_t dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_dim, dim, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, dim, false);
}

ggml_tensor* SefiTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The activation reuses the memory of linear_1's output, which has no other reader.
    ggml_tensor* h = ggml_silu_inplace(ctx->ggml_ctx, unary(*this, ctx, "linear_1", x)); // [dim, N]
    return unary(*this, ctx, "linear_2", h);
}

SefiDualTimestepEmbeddings::SefiDualTimestepEmbeddings(int64_t in_channels, int64_t embedding_dim) {
    // Each embedder supplies half the width, and integer division would lose a channel for an odd
    // one: 3073 would give 1536 + 1536 = 3072. The check comes before any child is created.
    if (embedding_dim % 2 != 0) {
        throw std::runtime_error("sefi_image: unsupported model: embedding_dim % 2 == 0");
    }
    this->in_channels           = in_channels;
    blocks["semantic_embedder"] = std::make_shared<SefiTimestepEmbedding>(in_channels, embedding_dim / 2);
    blocks["texture_embedder"]  = std::make_shared<SefiTimestepEmbedding>(in_channels, embedding_dim / 2);
}

ggml_tensor* SefiDualTimestepEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* semantic_timesteps,
                                                 ggml_tensor* texture_timesteps) {
    // The sinusoidal features must have exactly the width both linear_1 layers were built for,
    // hence the stored in_channels.
    const int    dim = static_cast<int>(in_channels);
    ggml_tensor* e1  = ggml_ext_timestep_embedding(ctx, semantic_timesteps, dim, 10000, 1.0f); // [in, N]
    ggml_tensor* e2  = ggml_ext_timestep_embedding(ctx, texture_timesteps, dim, 10000, 1.0f);  // [in, N]
    auto semantic    = std::static_pointer_cast<SefiTimestepEmbedding>(blocks.at("semantic_embedder"));
    auto texture     = std::static_pointer_cast<SefiTimestepEmbedding>(blocks.at("texture_embedder"));
    // Joined along the channel axis with the semantic half first: for embedding_dim 3072, channels
    // 0-1535 are semantic and 1536-3071 texture. Both timestep tensors need the same N, and
    // swapping the halves would feed later weights the wrong channels.
    return ggml_concat(ctx->ggml_ctx, semantic->forward(ctx, e1), texture->forward(ctx, e2), 0); // [dim, N]
}

} // namespace SefiImage
