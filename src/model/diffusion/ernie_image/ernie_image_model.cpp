// The Ernie Image transformer.

#include "model/diffusion/ernie_image/ernie_image_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block.h"
#include "model/common/dit.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"

namespace ErnieImage {

using vx::ggml_graph_cut::mark_graph_cut;

// Builds the transformer and turns a latent, its timesteps and a text context into a prediction
// with the latent's width and height. The constructor registers the children by name and forward
// fetches them by the same names, so the two must change together. In forward, image patches and
// text tokens join in one sequence and pass through the layers in index order, and the image part
// is then folded back into a picture layout. The modulation is computed once and handed to every
// layer, while the final norm receives the time embedding itself.
ErnieImageModel::ErnieImageModel(ErnieImageConfig c) : config(std::move(c)) {
    const int64_t D = config.hidden_size;
    const int     p = config.patch_size;
    blocks["x_embedder.proj"] = std::make_shared<Conv2d>(config.in_channels, D, std::make_pair(p, p),
                                                         std::make_pair(p, p));
    // A context that already has the model's width is used as it comes. forward tests the same
    // condition, so it does not look up a text_proj that was never registered.
    if (has_text_proj()) {
        blocks["text_proj"] = std::make_shared<Linear>(config.text_in_dim, D, false);
    }
    blocks["time_embedding"]     = std::make_shared<QwenImage::TimestepEmbedding>(D, D, 0, 0, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(D, 6 * D, true);
    for (int64_t i = 0; i < config.num_layers; i++) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<ErnieImageSharedAdaLNBlock>(D, config.num_heads, config.ffn_hidden_size, config.eps);
    }
    blocks["final_norm"]   = std::make_shared<ErnieImageAdaLNContinuous>(D, config.eps);
    blocks["final_linear"] = std::make_shared<Linear>(D, int64_t{p} * p * config.out_channels, true);
}

ggml_tensor* ErnieImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[1] % config.patch_size == 0 && x->ne[0] % config.patch_size == 0);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t D = config.hidden_size;
    const int64_t w = x->ne[0] / config.patch_size, h = x->ne[1] / config.patch_size, n = w * h;

    ggml_tensor* img = unary(*this, ctx, "x_embedder.proj", x);                 // [w, h, D, B]
    // Kernel and stride are both one patch, so each patch becomes one token, with the width
    // running fastest. A 64 x 48 latent at patch size 2 gives 32 · 24 = 768 tokens.
    img              = ggml_reshape_3d(g, img, n, D, x->ne[3]);                        // [n, D, B]
    img              = ggml_cont(g, ggml_ext_torch_permute(ctx, img, 1, 0, 2, 3)); // [D, n, B]
    ggml_tensor* txt = has_text_proj() ? unary(*this, ctx, "text_proj", context) : context; // [D, L, B]
    // The image tokens come first. pe has to follow this order, and the slice after final_linear
    // relies on it.
    ggml_tensor* hidden = ggml_concat(g, img, txt, 1);                          // [D, S, B]

    ggml_tensor* t_freq = timestep_sinusoid(ctx, timesteps, D); // [D, B]
    ggml_tensor* temb =
        std::static_pointer_cast<QwenImage::TimestepEmbedding>(blocks.at("time_embedding"))->forward(ctx, t_freq); // [D, B]
    // SiLU is applied on this path only; final_norm later gets temb without it.
    ggml_tensor* mod = unary(*this, ctx, "adaLN_modulation.1", ggml_silu(g, temb)); // [6D, B]

    mark_graph_cut(hidden, "ernie_image.prelude", "hidden_states");
    std::vector<ggml_tensor*> pieces = ggml_ext_chunk(ctx, mod, 6, 0, true); // [D, B] x 6
    Modulation m;
    for (size_t k = 0; k < m.size(); k++) {
        m[k] = ggml_reshape_3d(g, pieces[k], D, 1, pieces[k]->ne[1]); // [D, 1, B]
    }
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string name = "layers." + std::to_string(i);
        hidden = std::static_pointer_cast<ErnieImageSharedAdaLNBlock>(blocks.at(name))->forward(ctx, hidden, pe, m);
        mark_graph_cut(hidden, "ernie_image." + name, "hidden_states");
    }

    ggml_tensor* out = std::static_pointer_cast<ErnieImageAdaLNContinuous>(blocks.at("final_norm"))
                           ->forward(ctx, hidden, temb);           // [D, S, B]
    out              = unary(*this, ctx, "final_linear", out);     // [p·p·Co, S, B]
    // Drops the text tokens, leaving the h · w patches that are put back in place.
    out              = ggml_ext_slice(ctx, out, 1, 0, n, true);    // [p·p·Co, n, B]
    return DiT::unpatchify(ctx, out, h, w, config.patch_size, config.patch_size, false); // [W, Hh, Co, B]
}

} // namespace ErnieImage
