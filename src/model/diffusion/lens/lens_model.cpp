// The Lens transformer.

#include "model/diffusion/lens/lens_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block.h"

namespace Lens {

using vx::ggml_graph_cut::mark_graph_cut;

// Registers the layers under the names that forward looks up and that the stored weights are
// matched by, so renaming one means changing all of these together. c has been moved from, so the
// body reads config. The sizes should already have passed check_buildable.
LensModel::LensModel(LensConfig c) : config(std::move(c)) {
    const int64_t d                 = config.hidden_size();
    blocks["time_text_embed"]       = std::make_shared<LensTimestepProjEmbeddings>(d);
    blocks["img_in"]                = std::make_shared<Linear>(config.in_channels, d, true);
    blocks["txt_in"]                = std::make_shared<Linear>(config.text_input_width(), d, true);
    for (int32_t k = 0; k < config.selected_layer_count; k++) {
        // One norm for each stacked text layer, each as wide as a single layer rather than the
        // whole context.
        blocks["txt_norm." + std::to_string(k)] = std::make_shared<RMSNorm>(config.text_hidden_size, 1e-5f);
    }
    for (int32_t i = 0; i < config.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<LensTransformerBlock>(
            d, config.num_attention_heads, config.attention_head_dim, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<LensAdaLayerNormContinuous>(d, 1e-6f);
    // With the defaults this is 2 * 2 * 32 = 128 channels for each latent position.
    blocks["proj_out"] = std::make_shared<Linear>(d, config.output_channels(), true);
}

ggml_tensor* LensModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* table) {
    GGML_ASSERT(context != nullptr);
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t W  = x->ne[0], H = x->ne[1], N = x->ne[3];
    ggml_tensor* temb = std::static_pointer_cast<LensTimestepProjEmbeddings>(blocks.at("time_text_embed"))
                            ->forward(ctx, timesteps); // [d, N]

    // One token per latent position, row-major.
    ggml_tensor* img = ggml_reshape_3d(g, x, W * H, x->ne[2], N);           // [W·H, Cin, N]
    // Linear layers act on the first axis, so channels must move there; the copy makes the
    // permuted data contiguous.
    img              = ggml_cont(g, ggml_ext_torch_permute(ctx, img, 1, 0, 2, 3)); // [Cin, W·H, N]
    img              = unary(*this, ctx, "img_in", img);                    // [d, W·H, N]

    // Each text layer normalised on its own, then joined again.
    std::vector<ggml_tensor*> layers = ggml_ext_chunk(ctx, context, config.selected_layer_count, 0, true);
    for (int32_t k = 0; k < config.selected_layer_count; k++) {
        layers[k] = unary(*this, ctx, "txt_norm." + std::to_string(k), layers[k]); // [L, T, N]
    }
    // The layers are joined in the order they were split, giving txt_in the full context width
    // again.
    ggml_tensor* txt = unary(*this, ctx, "txt_in", ggml_ext_vec_concat(ctx, layers, 0)); // [d, T, N]

    // Both streams pass from one stage to the next, so both are marked under the same group name
    // at every boundary.
    mark_graph_cut(img, "lens.prelude", "img");
    mark_graph_cut(txt, "lens.prelude", "txt");
    for (int32_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        auto block          = std::static_pointer_cast<LensTransformerBlock>(blocks.at("transformer_blocks." + n));
        // Each block takes both streams from the one before, while temb and table stay the same
        // throughout.
        std::tie(img, txt)  = block->forward(ctx, img, txt, temb, table);
        mark_graph_cut(img, "lens.transformer_blocks." + n, "img");
        mark_graph_cut(txt, "lens.transformer_blocks." + n, "txt");
    }

    // Only the image stream is projected to the output; the text affects it through the joint
    // attention in the blocks.
    ggml_tensor* out = std::static_pointer_cast<LensAdaLayerNormContinuous>(blocks.at("norm_out"))
                           ->forward(ctx, img, temb);                        // [d, W·H, N]
    out              = unary(*this, ctx, "proj_out", out);                   // [Cout, W·H, N]
    // Reverses the permutation made on entry. The copy is needed because ggml can only reshape
    // contiguous data.
    out              = ggml_cont(g, ggml_ext_torch_permute(ctx, out, 1, 0, 2, 3)); // [W·H, Cout, N]
    // Columns ran fastest when the latent was flattened, so the grid comes back directly: at W =
    // 64, token 65 is column 1 of row 1.
    return ggml_reshape_4d(g, out, W, H, out->ne[1], N);                    // [W, H, Cout, N]
}

} // namespace Lens
