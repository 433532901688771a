// The diffusion decoder of the Mage autoencoder.

#include "model/vae/mage_flow/mage_flow_vae_denoiser.h"

#include <memory>
#include <string>
#include <vector>

#include "model/vae/latent_patch.h"
#include "model/vae/mage_flow/mage_flow_vae_blocks.h"
#include "model/vae/mage_flow/mage_flow_vae_latent_decoder.h"
#include "model/vae/mage_flow/mage_flow_vae_pixel_head.h"

namespace MageFlowVAE {

namespace {

bool stored_as_float(const ggml_tensor* w) {
    return w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
}

// A linear layer whose output is x·wᵀ + b alone: float weights, a bias, no
// scale of any kind (adapters are the caller's to rule out).
bool plain_linear(const Linear& layer) {
    return stored_as_float(layer.params.at("weight")) && layer.bias && !layer.has_weight_scale &&
           layer.w4_convrot_kind == 0 && layer.scale == 1.0f;
}

// The part of "x_embedder.embedder.0" that is the same for every token: its
// basis columns over the basis [64, 256] plus its bias, [32, 256].
ggml_tensor* place_term(Linear& layer, GGMLRunnerContext* ctx, ggml_tensor* basis) {
    ggml_context* g       = ctx->ggml_ctx;
    ggml_tensor*  w       = layer.params["weight"]; // [3 + 32 + 64, 32]
    ggml_tensor*  w_basis = ggml_cont(g, ggml_view_2d(g, w, kBasisFeatures, kPixelWidth, w->nb[1],
                                                      (3 + kPixelWidth) * ggml_element_size(w)));
    return ggml_add(g, ggml_mul_mat(g, w_basis, basis), layer.params["bias"]);
}

// "x_embedder.embedder.0" over each pixel's input: its 3 noisy values
// (zeros), its latent features f [32, 256, T] and the basis values of its
// place in the patch, basis [64, 256]. The basis term and the bias are the
// same for every token: made once per place and added to the features'
// product. A layer with a weight adapter, a scale or a stored type of its
// own takes the whole input through its own forward instead.
ggml_tensor* embed_pixels(GGMLBlock& block, GGMLRunnerContext* ctx, ggml_tensor* f, ggml_tensor* basis) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t T     = f->ne[2];
    auto          layer = child<Linear>(block, "x_embedder.embedder.0");
    if (!plain_linear(*layer) || ctx->weight_adapter || ctx->linear_scale > 0.0f) {
        std::vector<ggml_tensor*> pieces{ggml_ext_zeros(ctx, 3, kPatchPixels, T, 1), f,
                                         ggml_ext_repeat_4d(ctx, basis, kBasisFeatures, kPatchPixels, T, 1)};
        return unary(block, ctx, "x_embedder.embedder.0", ggml_ext_vec_concat(ctx, pieces, 0)); // [32, 256, T]
    }
    ggml_tensor* w   = layer->params["weight"];
    ggml_tensor* w_f = ggml_cont(g, ggml_view_2d(g, w, kPixelWidth, kPixelWidth, w->nb[1], 3 * ggml_element_size(w)));
    ggml_tensor* x   = ggml_mul_mat(g, w_f, ggml_reshape_2d(g, f, kPixelWidth, kPatchPixels * T)); // [32, 256·T]
    return ggml_add(g, ggml_reshape_3d(g, x, kPixelWidth, kPatchPixels, T), place_term(*layer, ctx, basis));
}

// A weight [in, out] (any view) as F32 values stored input by input: [out, in] flattened.
ggml_tensor* by_input(GGMLRunnerContext* ctx, ggml_tensor* w) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  t = ggml_cont(g, ggml_transpose(g, ggml_cast(g, w, GGML_TYPE_F32)));
    return ggml_reshape_1d(g, t, ggml_nelements(t));
}

ggml_tensor* flat_f32(GGMLRunnerContext* ctx, ggml_tensor* v) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  t = ggml_cast(g, v, GGML_TYPE_F32);
    return ggml_reshape_1d(g, t, ggml_nelements(t));
}

// x [w, h, C, N] -> one row of C values per token, [C, w·h·N].
ggml_tensor* token_rows(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x               = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)); // [C, w, h, N]
    return ggml_reshape_2d(g, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
}

// The per-pixel head from the latent features e and the trunk's output s
// (both [w, h, hidden, N]) on the CPU's head kernel (mage_vae_pixel_head.h):
// the image, or null when the kernel cannot take these layers (an adapter, a
// scale, a weight type of its own) or the back-end offers none. Both wide
// products run in F32.
ggml_tensor* head_by_kernel(GGMLBlock& net, GGMLRunnerContext* ctx, ggml_tensor* e, ggml_tensor* s,
                            ggml_tensor* basis) {
    if (ctx->weight_adapter || ctx->linear_scale > 0.0f || !pixel_head_available(ctx)) {
        return nullptr;
    }
    auto features = child<Conv2d>(net, "y_embedder_x");
    auto cond     = child<Linear>(net, "dec_net.cond_embed");
    auto embed    = child<Linear>(net, "x_embedder.embedder.0");
    auto input    = child<Linear>(net, "dec_net.input_proj");
    auto last     = child<Linear>(net, "final_layer.linear");
    bool plain    = features->bias && features->scale == 1.0f && stored_as_float(features->params["weight"]) &&
                 plain_linear(*cond) && plain_linear(*embed) && plain_linear(*input) && plain_linear(*last);
    std::vector<std::shared_ptr<MLPResBlock>> blocks;
    for (int r = 0; r < kPixelBlocks; ++r) {
        auto block = child<MLPResBlock>(net, "dec_net.res_blocks." + std::to_string(r));
        for (const char* name : {"adaLN_modulation.1", "mlp.0", "mlp.2"}) {
            plain = plain && plain_linear(*child<Linear>(*block, name));
        }
        auto ln = child<LayerNorm>(*block, "in_ln");
        plain   = plain && ln->elementwise_affine && ln->bias;
        blocks.push_back(block);
    }
    if (!plain || !child<RMSNorm>(net, "final_layer.norm")->elementwise_affine) {
        return nullptr;
    }

    ggml_context* g      = ctx->ggml_ctx;
    const int64_t hidden = e->ne[2];
    // Per-pixel features and conditions, one row of 8192 per token.
    ggml_tensor* wf = ggml_cast(g, ggml_reshape_2d(g, features->params["weight"], hidden, kPatchPixels * kPixelWidth),
                                GGML_TYPE_F32);
    ggml_tensor* f  = ggml_mul_mat(g, wf, token_rows(ctx, e)); // [8192, T]
    ggml_tensor* wc = ggml_cast(g, cond->params["weight"], GGML_TYPE_F32);
    ggml_tensor* c  = ggml_mul_mat(g, wc, token_rows(ctx, s)); // [8192, T]

    ggml_tensor* we = embed->params["weight"];
    std::vector<ggml_tensor*> pack{
        by_input(ctx, ggml_view_2d(g, we, kPixelWidth, kPixelWidth, we->nb[1], 3 * ggml_element_size(we))),
        by_input(ctx, input->params["weight"]), flat_f32(ctx, input->params["bias"])};
    for (const auto& block : blocks) {
        auto ln = child<LayerNorm>(*block, "in_ln");
        pack.push_back(flat_f32(ctx, ln->params["weight"]));
        pack.push_back(flat_f32(ctx, ln->params["bias"]));
        for (const char* name : {"adaLN_modulation.1", "mlp.0", "mlp.2"}) {
            auto layer = child<Linear>(*block, name);
            pack.push_back(by_input(ctx, layer->params["weight"]));
            pack.push_back(flat_f32(ctx, layer->params["bias"]));
        }
    }
    pack.push_back(flat_f32(ctx, child<RMSNorm>(net, "final_layer.norm")->params["weight"]));
    pack.push_back(flat_f32(ctx, last->params["weight"])); // rows of 32 inputs per output
    pack.push_back(flat_f32(ctx, last->params["bias"]));
    ggml_tensor* weights = ggml_ext_vec_concat(ctx, pack, 0);
    GGML_ASSERT(weights->ne[0] == PixelHeadPack::size);

    return pixel_head(ctx, f, features->params["bias"], c, cond->params["bias"], place_term(*embed, ctx, basis),
                      weights, e->ne[0], e->ne[1]);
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

DConvDenoiser::DConvDenoiser(const MageFlowVAEConfig& config) : config_(config) {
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

    if (ggml_tensor* image = head_by_kernel(*this, ctx, e, s, ggml_reshape_2d(g, basis, kBasisFeatures, kPatchPixels))) {
        return image; // [16w, 16h, 3, N]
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

} // namespace MageFlowVAE
