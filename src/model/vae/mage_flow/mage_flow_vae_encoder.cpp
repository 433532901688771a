// The encoder of the Mage autoencoder.

#include "model/vae/mage_flow/mage_flow_vae_encoder.h"

#include <memory>
#include <string>

#include "model/vae/mage_flow/mage_flow_vae_blocks.h"

namespace MageFlowVAE {

namespace {

} // namespace

// Assembles the encoder network and runs it in one pass: patch embedding, plain head blocks,
// fusion with a projected zero latent, modulated trunk, output projection. The registered names
// are the keys forward looks up, and both loop over the same counts from config_, so a narrower or
// shallower configuration stays consistent. The zero latent and zero timestep are created inside
// the graph, leaving the image as the sole input.
DConvEncoder::DConvEncoder(const MageFlowVAEConfig& config) : config_(config) {
    const int64_t head   = config.encoder_head_channels;
    const int64_t hidden = config.hidden_channels;
    blocks["patch_cond_embed"] =
        std::make_shared<Conv2d>(3, head, std::pair{kPatchSize, kPatchSize}, std::pair{kPatchSize, kPatchSize});
    for (int i = 0; i < config.encoder_head_blocks; ++i) {
        blocks["head_blocks." + std::to_string(i)] = std::make_shared<EncoderDiCoBlock>(head);
    }
    blocks["proj_down"]  = std::make_shared<Conv2d>(head, hidden, std::pair{1, 1});
    blocks["z_proj"]     = std::make_shared<Conv2d>(config.latent_channels, hidden, std::pair{1, 1});
    // Twice the width, as the image features and the projected latent are stacked along the
    // channels.
    blocks["fuse_proj"]  = std::make_shared<Conv2d>(2 * hidden, hidden, std::pair{1, 1});
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(hidden);
    for (int i = 0; i < config.depth; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(hidden);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm2d>(hidden, true);
    blocks["proj_out"] = std::make_shared<Conv2d>(hidden, 2 * config.latent_channels, std::pair{1, 1});
}

ggml_tensor* DConvEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // A side below 16 would not hold a single patch.
    GGML_ASSERT(x->ne[2] == 3 && x->ne[0] >= kPatchSize && x->ne[1] >= kPatchSize);
    const int64_t N = x->ne[3];

    ggml_tensor* y = unary(*this, ctx, "patch_cond_embed", x); // [w, h, head, N]
    for (int i = 0; i < config_.encoder_head_blocks; ++i) {
        y = unary(*this, ctx, "head_blocks." + std::to_string(i), y);
    }
    ggml_tensor* p = unary(*this, ctx, "proj_down", y); // [w, h, hidden, N]
    // Sized from p rather than from x, so it matches the patch grid after rounding: a 40 x 50
    // image gives 2 x 3 cells.
    ggml_tensor* z = ggml_ext_zeros(ctx, p->ne[0], p->ne[1], config_.latent_channels, N);
    ggml_tensor* e = unary(*this, ctx, "z_proj", z);                          // [w, h, hidden, N]
    // Image features come first; the weights of "fuse_proj" depend on this order.
    y              = unary(*this, ctx, "fuse_proj", ggml_concat(g, p, e, 2)); // [w, h, hidden, N]

    auto         embed = std::static_pointer_cast<TimestepEmbedder>(blocks["t_embedder"]);
    // One zero per item, because DiCoBlock requires as many condition vectors as items.
    ggml_tensor* t     = ggml_reshape_1d(g, ggml_ext_zeros(ctx, N, 1, 1, 1), N);
    ggml_tensor* temb  = embed->forward(ctx, t); // [hidden, N]
    // All trunk blocks read the same temb; each derives its own modulation from it.
    for (int i = 0; i < config_.depth; ++i) {
        y = std::static_pointer_cast<DiCoBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, y, temb);
    }
    return unary(*this, ctx, "proj_out", unary(*this, ctx, "norm_out", y)); // [w, h, 2·latent, N]
}

} // namespace MageFlowVAE
