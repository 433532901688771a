// The diffusion decoder of the Mage autoencoder.

#include "model/vae/mage/mage_vae_denoiser.h"

#include <memory>
#include <string>
#include <vector>

#include "model/vae/latent_patch.h"
#include "model/vae/mage/mage_vae_blocks.h"
#include "model/vae/mage/mage_vae_latent_decoder.h"

namespace MageVAE {

namespace {

// "x_embedder.embedder.0" over each pixel's input: its 3 noisy values
// (zeros), its latent features f [32, 256, T] and the basis values of its
// place in the patch, basis [64, 256]. The basis term and the bias are the
// same for every token: made once per place and added to the features'
// product. A layer with a weight adapter, a scale or a stored type of its
// own takes the whole input through its own forward instead.
ggml_tensor* embed_pixels(GGMLBlock& block, GGMLRunnerContext* ctx, ggml_tensor* f, ggml_tensor* basis) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t T     = f->ne[2];
    auto          layer = std::static_pointer_cast<Linear>(block.blocks.at("x_embedder.embedder.0"));
    ggml_tensor*  w     = layer->params["weight"]; // [3 + 32 + 64, 32]
    const bool    plain = w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
    if (!plain || ctx->weight_adapter || !layer->bias || layer->has_weight_scale || layer->scale != 1.0f ||
        ctx->linear_scale > 0.0f) {
        std::vector<ggml_tensor*> pieces{ggml_ext_zeros(ctx, 3, kPatchPixels, T, 1), f,
                                         ggml_ext_repeat_4d(ctx, basis, kBasisFeatures, kPatchPixels, T, 1)};
        return unary(block, ctx, "x_embedder.embedder.0", ggml_ext_vec_concat(ctx, pieces, 0)); // [32, 256, T]
    }
    const size_t value   = ggml_element_size(w);
    ggml_tensor* w_f     = ggml_cont(g, ggml_view_2d(g, w, kPixelWidth, kPixelWidth, w->nb[1], 3 * value));
    ggml_tensor* w_basis = ggml_cont(g, ggml_view_2d(g, w, kBasisFeatures, kPixelWidth, w->nb[1],
                                                     (3 + kPixelWidth) * value));
    ggml_tensor* place   = ggml_add(g, ggml_mul_mat(g, w_basis, basis), layer->params["bias"]); // [32, 256]
    ggml_tensor* x       = ggml_mul_mat(g, w_f, ggml_reshape_2d(g, f, kPixelWidth, kPatchPixels * T)); // [32, 256·T]
    return ggml_add(g, ggml_reshape_3d(g, x, kPixelWidth, kPatchPixels, T), place);           // [32, 256, T]
}

} // namespace

// ---- MLPResBlock -------------------------------------------------------------------------

MLPResBlock::MLPResBlock() {
    blocks["in_ln"]              = std::make_shared<LayerNorm>(kPixelWidth, 1e-6f);
    blocks["mlp.0"]              = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    blocks["mlp.2"]              = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(kPixelWidth, 3 * kPixelWidth);
}

ggml_tensor* MLPResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* silu_y) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  m = unary(*this, ctx, "adaLN_modulation.1", silu_y); // [96, P, T]
    // Shift, scale and gate read in place: each is as large as x.
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx, m, 3, 0, false);
    ggml_tensor*              h     = ggml_ext_modulate(ctx, unary(*this, ctx, "in_ln", x), parts[0], parts[1]);
    h                               = unary(*this, ctx, "mlp.2", ggml_silu(g, unary(*this, ctx, "mlp.0", h)));
    return ggml_add(g, x, ggml_mul(g, h, parts[2]));
}

// ---- DConvDenoiser -----------------------------------------------------------------------

DConvDenoiser::DConvDenoiser(const MageVAEConfig& config) : config_(config) {
    const int64_t hidden       = config.hidden_channels;
    const int64_t pixel_inputs = 3 + kPixelWidth + kBasisFeatures;
    blocks["t_embedder"]         = std::make_shared<TimestepEmbedder>(hidden);
    blocks["y_embedder.decoder"] = std::make_shared<Decoder>(config);
    blocks["y_embedder_x"]       = std::make_shared<Conv2d>(hidden, kPatchPixels * kPixelWidth, std::pair{1, 1});
    blocks["s_embedder.proj1"]   = std::make_shared<Conv2d>(3, config.noise_channels, std::pair{kPatchSize, kPatchSize},
                                                            std::pair{kPatchSize, kPatchSize}, std::pair{0, 0},
                                                            std::pair{1, 1}, false);
    blocks["s_embedder.proj2"] = std::make_shared<Conv2d>(config.noise_channels + hidden, hidden, std::pair{1, 1});
    for (int i = 0; i < config.depth; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(hidden);
    }
    blocks["dec_net.cond_embed"]    = std::make_shared<Linear>(hidden, kPatchPixels * kPixelWidth);
    blocks["x_embedder.embedder.0"] = std::make_shared<Linear>(pixel_inputs, kPixelWidth);
    blocks["dec_net.input_proj"]    = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    for (int r = 0; r < kPixelBlocks; ++r) {
        blocks["dec_net.res_blocks." + std::to_string(r)] = std::make_shared<MLPResBlock>();
    }
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(kPixelWidth, 1e-6f);
    blocks["final_layer.linear"] = std::make_shared<Linear>(kPixelWidth, 3);
}

ggml_tensor* DConvDenoiser::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(z->ne[2] == config_.latent_channels);
    GGML_ASSERT(basis->ne[0] == kBasisFeatures && basis->ne[1] == kPatchPixels &&
                ggml_nelements(basis) == kBasisFeatures * kPatchPixels);
    const int64_t w = z->ne[0], h = z->ne[1], N = z->ne[3];
    const int64_t cells  = w * h;
    const int64_t T      = cells * N; // tokens: cell (col, row) of item n is n·w·h + row·w + col
    const int64_t hidden = config_.hidden_channels;
    auto          embed  = std::static_pointer_cast<TimestepEmbedder>(blocks["t_embedder"]);

    ggml_tensor* e = unary(*this, ctx, "y_embedder.decoder", z); // [w, h, hidden, N]

    // Trunk: the noisy image is zeros and the timestep 0.
    ggml_tensor* x0   = ggml_ext_zeros(ctx, kPatchSize * w, kPatchSize * h, 3, N);
    ggml_tensor* t    = ggml_reshape_1d(g, ggml_ext_zeros(ctx, N, 1, 1, 1), N);
    ggml_tensor* temb = embed->forward(ctx, t);                                       // [hidden, N]
    ggml_tensor* s    = unary(*this, ctx, "s_embedder.proj1", x0);                       // [w, h, noise, N]
    s                 = unary(*this, ctx, "s_embedder.proj2", ggml_concat(g, s, e, 2)); // [w, h, hidden, N]
    for (int i = 0; i < config_.depth; ++i) {
        s = std::static_pointer_cast<DiCoBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, s, temb);
    }

    // Per-pixel conditions: 32 features of pixel p are outputs 32p to 32p + 31 of a cell.
    s                 = ggml_cont(g, ggml_permute(g, s, 1, 2, 0, 3));                   // [hidden, w, h, N]
    ggml_tensor* cond = unary(*this, ctx, "dec_net.cond_embed", ggml_reshape_2d(g, s, hidden, T)); // [8192, T]
    cond              = ggml_reshape_3d(g, cond, kPixelWidth, kPatchPixels, T);          // [32, 256, T]

    // Per-pixel latent features: channel q·256 + p is feature q of pixel p.
    ggml_tensor* f = unary(*this, ctx, "y_embedder_x", e);                         // [w, h, 8192, N]
    f              = ggml_reshape_4d(g, f, cells, kPatchPixels, kPixelWidth, N); // [w·h, 256, 32, N]
    f              = ggml_cont(g, ggml_permute(g, f, 2, 1, 0, 3));               // [32, 256, w·h, N]
    f              = ggml_reshape_3d(g, f, kPixelWidth, kPatchPixels, T);        // [32, 256, T]

    // Each pixel's input: its 3 noisy values (zeros), 32 latent features, 64 basis values.
    ggml_tensor* x = embed_pixels(*this, ctx, f, ggml_reshape_2d(g, basis, kBasisFeatures, kPatchPixels)); // [32, 256, T]
    x              = unary(*this, ctx, "dec_net.input_proj", x);
    ggml_tensor* silu_cond = ggml_silu(g, cond); // what every block's modulation reads
    for (int r = 0; r < kPixelBlocks; ++r) {
        auto block = std::static_pointer_cast<MLPResBlock>(blocks["dec_net.res_blocks." + std::to_string(r)]);
        x          = block->forward(ctx, x, silu_cond);
    }
    x = unary(*this, ctx, "final_layer.linear", unary(*this, ctx, "final_layer.norm", x)); // [3, 256, T]

    // Image layout: pixel p of cell (col, row) to (16·col + p mod 16, 16·row + p div 16).
    x = ggml_reshape_4d(g, x, 3, kPatchPixels, cells, N);
    x = ggml_cont(g, ggml_ext_torch_permute(ctx, x, 2, 1, 0, 3)); // [w·h, 256, 3, N]
    x = ggml_reshape_4d(g, x, w, h, 3 * kPatchPixels, N);        // channel c·256 + p
    return ::unpatchify(ctx, x, kPatchSize);                     // [16w, 16h, 3, N]
}

} // namespace MageVAE
