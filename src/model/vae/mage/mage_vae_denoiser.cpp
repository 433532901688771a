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

ggml_tensor* denoiser_run(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}

} // namespace

// ---- MLPResBlock -------------------------------------------------------------------------

MLPResBlock::MLPResBlock() {
    blocks["in_ln"]              = std::make_shared<LayerNorm>(kPixelWidth, 1e-6f);
    blocks["mlp.0"]              = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    blocks["mlp.2"]              = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(kPixelWidth, 3 * kPixelWidth);
}

ggml_tensor* MLPResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y) {
    ggml_context* g = ctx->ggml_ctx;
    // The conditions serve every block of the head: SiLU must not overwrite them.
    ggml_tensor*              m     = denoiser_run(*this, "adaLN_modulation.1", ctx, ggml_silu(g, y)); // [96, P, T]
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx, m, 3, 0);                         // shift, scale, gate
    ggml_tensor* h = denoiser_run(*this, "in_ln", ctx, x);
    h              = ggml_add(g, ggml_mul(g, h, ggml_add(g, parts[1], ggml_ext_ones(ctx, 1, 1, 1, 1))), parts[0]);
    h              = denoiser_run(*this, "mlp.2", ctx, ggml_silu(g, denoiser_run(*this, "mlp.0", ctx, h)));
    return ggml_add(g, x, ggml_mul(g, parts[2], h));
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

    ggml_tensor* e = denoiser_run(*this, "y_embedder.decoder", ctx, z); // [w, h, hidden, N]

    // Trunk: the noisy image is zeros and the timestep 0.
    ggml_tensor* x0   = ggml_ext_zeros(ctx, kPatchSize * w, kPatchSize * h, 3, N);
    ggml_tensor* t    = ggml_reshape_1d(g, ggml_ext_zeros(ctx, N, 1, 1, 1), N);
    ggml_tensor* temb = embed->forward(ctx, t);                                       // [hidden, N]
    ggml_tensor* s    = denoiser_run(*this, "s_embedder.proj1", ctx, x0);                       // [w, h, noise, N]
    s                 = denoiser_run(*this, "s_embedder.proj2", ctx, ggml_concat(g, s, e, 2)); // [w, h, hidden, N]
    for (int i = 0; i < config_.depth; ++i) {
        s = std::static_pointer_cast<DiCoBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, s, temb);
    }

    // Per-pixel conditions: 32 features of pixel p are outputs 32p to 32p + 31 of a cell.
    s                 = ggml_cont(g, ggml_permute(g, s, 1, 2, 0, 3));                   // [hidden, w, h, N]
    ggml_tensor* cond = denoiser_run(*this, "dec_net.cond_embed", ctx, ggml_reshape_2d(g, s, hidden, T)); // [8192, T]
    cond              = ggml_reshape_3d(g, cond, kPixelWidth, kPatchPixels, T);          // [32, 256, T]

    // Per-pixel latent features: channel q·256 + p is feature q of pixel p.
    ggml_tensor* f = denoiser_run(*this, "y_embedder_x", ctx, e);                         // [w, h, 8192, N]
    f              = ggml_reshape_4d(g, f, cells, kPatchPixels, kPixelWidth, N); // [w·h, 256, 32, N]
    f              = ggml_cont(g, ggml_permute(g, f, 2, 1, 0, 3));               // [32, 256, w·h, N]
    f              = ggml_reshape_3d(g, f, kPixelWidth, kPatchPixels, T);        // [32, 256, T]

    // Each pixel's input: its 3 noisy values (zeros), 32 latent features, 64 basis values.
    std::vector<ggml_tensor*> pieces{ggml_ext_zeros(ctx, 3, kPatchPixels, T, 1), f,
                                     ggml_ext_repeat_4d(ctx, ggml_reshape_2d(g, basis, kBasisFeatures, kPatchPixels),
                                                        kBasisFeatures, kPatchPixels, T, 1)};
    ggml_tensor* a = ggml_ext_vec_concat(ctx, pieces, 0); // [99, 256, T]
    ggml_tensor* x = denoiser_run(*this, "x_embedder.embedder.0", ctx, a); // [32, 256, T]
    x              = denoiser_run(*this, "dec_net.input_proj", ctx, x);
    for (int r = 0; r < kPixelBlocks; ++r) {
        auto block = std::static_pointer_cast<MLPResBlock>(blocks["dec_net.res_blocks." + std::to_string(r)]);
        x          = block->forward(ctx, x, cond);
    }
    x = denoiser_run(*this, "final_layer.linear", ctx, denoiser_run(*this, "final_layer.norm", ctx, x)); // [3, 256, T]

    // Image layout: pixel p of cell (col, row) to (16·col + p mod 16, 16·row + p div 16).
    x = ggml_reshape_4d(g, x, 3, kPatchPixels, cells, N);
    x = ggml_cont(g, ggml_ext_torch_permute(ctx, x, 2, 1, 0, 3)); // [w·h, 256, 3, N]
    x = ggml_reshape_4d(g, x, w, h, 3 * kPatchPixels, N);        // channel c·256 + p
    return ::unpatchify(ctx, x, kPatchSize);                     // [16w, 16h, 3, N]
}

} // namespace MageVAE
