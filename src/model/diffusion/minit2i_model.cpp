/*
 * Assembles the transformer from its configuration and creates the one parameter it owns directly,
 * the mask token. The constructor fixes the widths and the number of blocks, and init_params later
 * picks the mask token's type from the weight catalogue.
 */
#include "model/diffusion/minit2i_model.h"

#include <memory>

#include "model/diffusion/minit2i_blocks.h"

namespace MiniT2I {

MMJiT::MMJiT(const MiniT2IConfig& c) : config(c) {
    blocks["img_embedder"]    = std::make_shared<BottleneckPatchEmbed>(c.patch, c.in_channels, c.bottleneck_dim,
                                                                       c.hidden_size);
    blocks["txt_embedder"]    = std::make_shared<Linear>(c.context_dim, c.txt_hidden_size, false);
    // Both this embedder and pooled_embedder end at pooled_dim, so their outputs have equal width.
    blocks["t_embedder"]      = std::make_shared<TimestepEmbedder>(c.pooled_dim, 256);
    blocks["pooled_embedder"] = std::make_shared<Linear>(c.context_dim, c.pooled_dim, false);
    for (int64_t i = 0; i < c.txt_blocks; ++i) {
        blocks["txt_preamble_blocks." + std::to_string(i)] =
            std::make_shared<PlainTextTransformerBlock>(c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    // The joint blocks use the same heads and head_dim as the preamble blocks, so rotary tables
    // for both need the same number of frequencies.
    for (int64_t i = 0; i < c.double_blocks; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamDiTBlock>(
            c.hidden_size, c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch, c.in_channels);
}

void MMJiT::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    ggml_type type = GGML_TYPE_F32;
    // The prefix is joined as it is, so it must already end with its separator.
    const auto it  = tensor_storage_map.find(prefix + "mask_token");
    if (it != tensor_storage_map.end()) {
        // GGML_TYPE_COUNT is no real type and marks an entry without a conversion target; the
        // stored type is then kept.
        type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
    }
    // Quantized rows consist of whole blocks: with 32 values per block a width of 1024 passes and
    // 1000 does not. F32 has a block size of 1, so it fits any width.
    ggml_block_require(config.context_dim % ggml_blck_size(type) == 0, prefix + "mask_token",
                       "the context width fills whole blocks of the stored type");
    params["mask_token"] = ggml_new_tensor_3d(ctx, type, config.context_dim, 1, 1); // [C, 1, 1]
}

} // namespace MiniT2I
