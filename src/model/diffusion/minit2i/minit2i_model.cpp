/*
 * Assembles the whole network from its registered blocks and one parameter of its own, the mask
 * token. Text states have their padding replaced, are embedded and run through the text-only
 * blocks, while the image is cut into patch tokens and given its position embedding. The double
 * blocks then update both streams together, and the final layer turns the image tokens back into
 * pixels. The position tables come from the caller and must follow the token order used here, text
 * before image.
 */
#include "model/diffusion/minit2i/minit2i_model.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"
#include "model/diffusion/minit2i/minit2i_blocks.h"

namespace MiniT2I {

MMJiT::MMJiT(const MiniT2IConfig& c) : config(c) {
    blocks["img_embedder"]    = std::make_shared<BottleneckPatchEmbed>(c.patch, c.in_channels, c.bottleneck_dim,
                                                                       c.hidden_size);
    blocks["txt_embedder"]    = std::make_shared<Linear>(c.context_dim, c.txt_hidden_size, false);
    blocks["t_embedder"]      = std::make_shared<TimestepEmbedder>(c.pooled_dim, 256);
    blocks["pooled_embedder"] = std::make_shared<Linear>(c.context_dim, c.pooled_dim, false);
    // The numbered names are built the same way in forward, and MiniT2IConfig counts blocks by the
    // same pattern, so the three places have to agree.
    for (int64_t i = 0; i < c.txt_blocks; ++i) {
        blocks["txt_preamble_blocks." + std::to_string(i)] =
            std::make_shared<PlainTextTransformerBlock>(c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    for (int64_t i = 0; i < c.double_blocks; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamDiTBlock>(
            c.hidden_size, c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch, c.in_channels);
}

void MMJiT::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // F32 remains the type when the map has no mask token.
    ggml_type type = GGML_TYPE_F32;
    // The name is appended directly, so `prefix` must already end with its separator.
    const auto it  = tensor_storage_map.find(prefix + "mask_token");
    if (it != tensor_storage_map.end()) {
        // GGML_TYPE_COUNT as target type means that no conversion was requested, and the stored
        // type is used.
        type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
    }
    // Quantised types store a row in blocks: with 32 values per block, a width of 1024 fits and
    // 1000 would not.
    ggml_block_require(config.context_dim % ggml_blck_size(type) == 0, prefix + "mask_token",
                       "the context width fills whole blocks of the stored type");
    params["mask_token"] = ggml_new_tensor_3d(ctx, type, config.context_dim, 1, 1); // [C, 1, 1]
}

ggml_tensor* MMJiT::apply_text_mask(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* mask) {
    // Without a mask, the text states pass through unchanged.
    if (mask == nullptr) {
        return context;
    }
    ggml_context* g = ctx->ggml_ctx;
    const int64_t C = context->ne[0], L = context->ne[1], N = context->ne[2];
    // Row L of the table below is the mask token; a kept position i reads row i:
    // index = L + (i - L) * step(mask).
    ggml_tensor* token =
        ggml_get_rows(g, ggml_reshape_2d(g, params.at("mask_token"), C, 1),
                      ggml_cast(g, ggml_arange(g, 0.0f, 1.0f, 1.0f), GGML_TYPE_I32)); // [C, 1] F32
    // ggml_concat needs the other dimensions to match, so the token is repeated for each of the N
    // batch entries.
    ggml_tensor* table = ggml_concat(g, context, ggml_repeat_4d(g, token, C, 1, N, 1), 1); // [C, L + 1, N]
    // ggml_step gives 1 for values above zero and 0 otherwise, so a mask value of zero or less
    // marks a position for replacement.
    ggml_tensor* keep  = ggml_step(g, ggml_reshape_2d(g, mask, L, ggml_nelements(mask) / L)); // [L, 1 or N]
    ggml_tensor* from_end = ggml_arange(g, static_cast<float>(-L), 0.0f, 1.0f);              // [L]: i - L
    // With L = 4, a kept position 1 gives 4 + (1 - 4) * 1 = 1, its own row; a masked one gives 4 +
    // 0 = 4, the token's row.
    ggml_tensor* index = ggml_scale_bias(g, ggml_mul(g, keep, from_end), 1.0f, static_cast<float>(L));
    // A mask shared by the batch is spread to N rows here, because ggml_get_rows takes a separate
    // index row for each batch entry.
    index              = ggml_cast(g, ggml_repeat_4d(g, index, L, N, 1, 1), GGML_TYPE_I32); // [L, N]
    return ggml_get_rows(g, table, index); // [C, L, N]
}

ggml_tensor* MMJiT::forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* context, ggml_tensor* mask,
                            ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe) {
    using vx::ggml_graph_cut::mark_graph_cut;
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = image->ne[0], H = image->ne[1], p = config.patch;

    // Has to run before txt_embedder: the mask token has the width of the text encoder's states,
    // not that of the text stream.
    context = apply_text_mask(ctx, context, mask);
    auto img_embedder = std::static_pointer_cast<BottleneckPatchEmbed>(blocks.at("img_embedder"));
    // The position table has a batch dimension of 1 and is broadcast over the N images.
    ggml_tensor* x    = ggml_add(g, img_embedder->forward(ctx, image), pos_embed); // [D, M, N]
    ggml_tensor* txt  = std::static_pointer_cast<UnaryBlock>(blocks.at("txt_embedder"))->forward(ctx, context);
    // [T, L, N]
    const int64_t L = txt->ne[1], M = x->ne[1];

    for (int64_t i = 0; i < config.txt_blocks; ++i) {
        const std::string n = std::to_string(i);
        txt = std::static_pointer_cast<PlainTextTransformerBlock>(blocks.at("txt_preamble_blocks." + n))
                  ->forward(ctx, txt, txt_pe);
        mark_graph_cut(txt, "minit2i.txt_preamble_blocks." + n, "txt");
    }
    for (int64_t i = 0; i < config.double_blocks; ++i) {
        const std::string n = std::to_string(i);
        std::tie(x, txt) = std::static_pointer_cast<DoubleStreamDiTBlock>(blocks.at("double_blocks." + n))
                               ->forward(ctx, x, txt, joint_pe);
        // Both streams feed the next block, so both are marked at this boundary; the text-only
        // blocks above have just one to mark.
        mark_graph_cut(x, "minit2i.double_blocks." + n, "x");
        mark_graph_cut(txt, "minit2i.double_blocks." + n, "txt");
    }
    ggml_tensor* joined = ggml_concat(g, txt, x, 1); // [D, L + M, N], text first
    ggml_tensor* out = std::static_pointer_cast<FinalLayer>(blocks.at("final_layer"))->forward(ctx, joined);
    // Drops the text outputs: with L = 20 and M = 256, tokens 20 to 275 remain.
    out              = ggml_ext_slice(ctx, out, 1, L, L + M, true);      // [p*p*c, M, N]
    // The grid is passed as rows, then columns, and each token's p * p * c values become one patch
    // of the image.
    return DiT::unpatchify(ctx, out, H / p, W / p, static_cast<int>(p), static_cast<int>(p), false); // [W, H, c, N]
}

} // namespace MiniT2I
