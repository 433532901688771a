// The Fibo 2.0 transformer network.

#include "model/diffusion/fibo2/fibo2_model.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_dit_embedders.h"

namespace Fibo2 {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// A latent [W, H, C, 1] as tokens [C, W·H], position k at (k mod W, k div W).
ggml_tensor* latent_tokens(ggml_context* g, ggml_tensor* latent) {
    // The width varies fastest, so with W = 4 token 6 is column 2 of row 1. The reshape keeps the
    // element count, so it holds for a batch of one.
    ggml_tensor* t = ggml_reshape_2d(g, latent, latent->ne[0] * latent->ne[1], latent->ne[2]); // [W·H, C]
    // The transpose is only a view with swapped strides; ggml_cont writes it out so that the
    // tokens are contiguous for the operations that follow.
    return ggml_cont(g, ggml_transpose(g, t));                                                 // [C, W·H]
}

} // namespace

// The parameter hides the member of the same name and has been moved from, so the body must read
// this->config.
Fibo2Model::Fibo2Model(Fibo2Config config) : config(std::move(config)) {
    // This has to precede the blocks: they are sized by dividing the width into heads, and the
    // loops below trust the counts.
    check_buildable(this->config);
    const Fibo2Config& c = this->config;
    blocks["x_embedder"] = std::make_shared<Linear>(c.channels, c.dim, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(1024, 256, c.adaln_dim());
    blocks["perceiver"]  = std::make_shared<Perceiver>(c);
    for (int64_t i = 0; i < c.noise_refiner_layers; i++) {
        blocks["noise_refiner." + std::to_string(i)] = std::make_shared<TransformerBlock>(c, false);
    }
    for (int64_t i = 0; i < c.depth; i++) {
        // The gate is fixed at construction; forward later asks has_cross_attention to decide
        // which blocks receive a text bundle.
        const bool gated = std::find(c.cross_attention_layers.begin(), c.cross_attention_layers.end(),
                                     static_cast<int32_t>(i)) != c.cross_attention_layers.end();
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(c, gated);
    }
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(c.dim, 1, c.channels);
}

ggml_tensor* Fibo2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                 ggml_tensor* context, ggml_tensor* table, int64_t used_latents,
                                 const std::vector<ggml_tensor*>& refs) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t W   = x->ne[0], H = x->ne[1];
    const int64_t n_img = W * H;
    GGML_ASSERT(x->ne[3] == 1 && x->ne[2] == config.channels);
    GGML_ASSERT(context->ne[0] == kTextBundles * config.text_dim);

    ggml_tensor* tokens = latent_tokens(g, x); // [C, n_img]
    for (ggml_tensor* ref : refs) {
        // References go behind the image tokens, so the image stays at the front, where the blocks
        // and the final slice expect n_img tokens.
        tokens = ggml_concat(g, tokens, latent_tokens(g, ref), 1); // [C, N]
    }
    ggml_tensor* h = std::static_pointer_cast<Linear>(blocks.at("x_embedder"))->forward(ctx, tokens); // [dim, N]
    // The table needs one entry for each token of the joined sequence: 100 latents, a 64 x 64
    // image and one reference of that size make 100 + 4096 + 4096 = 8292.
    GGML_ASSERT(table->ne[3] == used_latents + h->ne[1]);

    auto t_embedder       = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_image  = t_embedder->forward(ctx, timesteps);                       // [adaln, 1]
    // Scaling by zero yields the embedding of timestep zero inside the graph, through the same
    // embedder weights and without another input.
    ggml_tensor* t_other  = t_embedder->forward(ctx, ggml_scale(g, timesteps, 0.0f)); // [adaln, 1]
    mark_graph_cut(h, "fibo2.prelude", "x");

    // The latent tokens do not exist yet in the refiner, so their leading positions are cut off.
    // The image and reference tokens keep the same positions here as in the main blocks.
    ggml_tensor* refiner_table = ggml_ext_slice(ctx, table, 3, used_latents, table->ne[3], true);
    for (int64_t i = 0; i < config.noise_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        auto block          = std::static_pointer_cast<TransformerBlock>(blocks.at("noise_refiner." + n));
        h                   = block->forward(ctx, h, refiner_table, t_image, t_other, 0, n_img, nullptr);
        mark_graph_cut(h, "fibo2.noise_refiner." + n, "x");
    }

    auto bundle = [&](int64_t i) {
        return ggml_ext_slice(ctx, context, 0, i * config.text_dim, (i + 1) * config.text_dim, true); // [text_dim, T]
    };
    // The perceiver returns used_latents tokens, a count that must not exceed num_latents.
    ggml_tensor* latents =
        std::static_pointer_cast<Perceiver>(blocks.at("perceiver"))->forward(ctx, bundle(0), used_latents);
    ggml_tensor* s = ggml_concat(g, latents, h, 1); // [dim, used_latents + N]

    // Bundle 0 went to the perceiver. The counter advances at gated blocks alone, so with the
    // default list layer 6 reads bundle 1, layer 14 bundle 2, and layer 38 bundle 5.
    int64_t next_bundle = 1;
    for (int64_t i = 0; i < config.depth; i++) {
        const std::string n = std::to_string(i);
        auto block          = std::static_pointer_cast<TransformerBlock>(blocks.at("layers." + n));
        ggml_tensor* text   = block->has_cross_attention ? bundle(next_bundle++) : nullptr;
        s = block->forward(ctx, s, table, t_image, t_other, used_latents, n_img, text);
        mark_graph_cut(s, "fibo2.layers." + n, "x");
    }

    // Latent tokens in front and reference tokens behind are dropped here; they influence the
    // result only through attention.
    ggml_tensor* image = ggml_ext_slice(ctx, s, 1, used_latents, used_latents + n_img, true); // [dim, n_img]
    auto final_layer = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"));
    ggml_tensor* y   = final_layer->forward(ctx, image, t_image); // [channels, n_img]
    // This undoes latent_tokens: channels move back to the outer axis, so the reshape below
    // restores rows and columns in the same order.
    y = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, y, y->ne[0], n_img))); // [n_img, channels]
    return ggml_reshape_4d(g, y, W, H, config.channels, 1);                      // [W, H, channels, 1]
}

} // namespace Fibo2
