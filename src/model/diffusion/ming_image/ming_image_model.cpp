/*
 * Reads the network's settings from the names and shapes of the stored tensors, builds the blocks
 * for them and lays out one evaluation as a ggml graph. The constructor registers each block under
 * a name and forward looks it up by that same name, so the two must change together. In forward,
 * caption tokens and image tokens pass through their own refiner stacks, then run joined, caption
 * first, through the main layers. Only the image tokens go on to the final layer and back into a
 * picture. The time embedding reaches the noise refiners, main layers and final layer, but not the
 * context refiners.
 */
#include "model/diffusion/ming_image/ming_image_model.h"

#include <algorithm>
#include <memory>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/dit.h"
#include "model/diffusion/z_image/z_image_blocks.h"

namespace MingImage {

using vx::ggml_graph_cut::mark_graph_cut;

MingImageConfig MingImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix) {
    MingImageConfig c;
    // Assigning through the base reference replaces only the inherited fields, so split_qkv and
    // the key/value head count have to be settled after it.
    static_cast<ZImage::ZImageConfig&>(c) = ZImage::ZImageConfig::detect_from_weights(tensor_storage_map, prefix);
    c.split_qkv = tensor_storage_map.find(prefix + ".layers.0.attention.qkv.weight") == tensor_storage_map.end();
    // Separate projections: the key rows give the key/value head count.
    auto to_k = tensor_storage_map.find(prefix + ".layers.0.attention.to_k.weight");
    // The test for head_dim > 0 must come before the remainder, which would otherwise divide by
    // zero. With head_dim 128, 3840 rows give 30 key/value heads; a row count that does not divide
    // evenly leaves the inherited value.
    if (c.split_qkv && to_k != tensor_storage_map.end() && c.head_dim > 0 && to_k->second.ne[1] % c.head_dim == 0) {
        c.num_kv_heads = to_k->second.ne[1] / c.head_dim;
    }
    return c;
}

MingImageModel::MingImageModel(const MingImageConfig& config) : config(config) {
    const MingImageConfig& c  = this->config;
    const int64_t          D  = c.hidden_size;
    const int64_t          p2 = int64_t(c.patch_size) * c.patch_size;
    blocks["x_embedder"]      = std::make_shared<Linear>(c.in_channels * p2, D, true);
    blocks["t_embedder"]      = std::make_shared<TimestepEmbedder>(1024, 256, std::min<int64_t>(D, 256));
    blocks["cap_embedder.0"]  = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"]  = std::make_shared<Linear>(c.cap_feat_dim, D, true);
    // One recipe serves all three stacks; only the modulation switch differs, and it has to match
    // whether forward hands the block a time embedding.
    auto make_block           = [&](int64_t i, bool modulation) {
        return std::make_shared<ZImage::JointTransformerBlock>(static_cast<int32_t>(i), D, c.head_dim, c.num_heads,
                                                               c.num_kv_heads, c.multiple_of, c.ffn_dim_multiplier,
                                                               c.norm_eps, c.qk_norm, modulation, true, c.split_qkv,
                                                               1e-5f);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; i++) {
        blocks["noise_refiner." + std::to_string(i)] = make_block(i, true);
    }
    for (int64_t i = 0; i < c.num_refiner_layers; i++) {
        blocks["context_refiner." + std::to_string(i)] = make_block(i, false);
    }
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = make_block(i, true);
    }
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(D, c.patch_size, c.out_channels);
}

ggml_tensor* MingImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* query, ggml_tensor* direct, ggml_tensor* pe) {
    ggml_context* g  = ctx->ggml_ctx;
    const int     p  = config.patch_size;
    const int64_t W  = x->ne[0], H = x->ne[1];
    // The outer remainder turns a full patch of padding into none: with p = 2, W = 33 gives (2 -
    // 1) % 2 = 1, while W = 32 gives (2 - 0) % 2 = 0.
    const int pad_w  = static_cast<int>((p - W % p) % p);
    const int pad_h  = static_cast<int>((p - H % p) % p);
    auto block       = [&](const std::string& name) {
        return std::static_pointer_cast<ZImage::JointTransformerBlock>(blocks.at(name));
    };

    ggml_tensor* img = ggml_ext_pad(ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, N]
    img              = DiT::patchify(ctx, img, p, p, false);                                   // [C·p², Li, N]
    img              = unary(*this, ctx, "x_embedder", img);                                    // [D, Li, N]
    const int64_t li = img->ne[1];

    ggml_tensor* cap = unary(*this, ctx, "cap_embedder.0", query);
    cap              = unary(*this, ctx, "cap_embedder.1", cap);                 // [D, Lq, N]
    // The direct condition skips the caption embedder, so it must already be D wide and agree with
    // the query in N.
    ggml_tensor* txt = ggml_concat(g, cap, direct, 1);                           // [D, Lc, N]
    const int64_t lc = txt->ne[1];
    // The rotary table needs exactly one entry per token, caption entries first, because it is cut
    // at lc below just as the tokens are.
    GGML_ASSERT(lc + li == pe->ne[3]);

    auto         t_embedder = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t          = t_embedder->forward(ctx, timesteps); // [min(D, 256), N]

    ggml_tensor* pe_txt = ggml_ext_slice(ctx, pe, 3, 0, lc, true);
    ggml_tensor* pe_img = ggml_ext_slice(ctx, pe, 3, lc, lc + li, true);

    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        txt = block("context_refiner." + std::to_string(i))->forward(ctx, txt, pe_txt, nullptr, nullptr);
        mark_graph_cut(txt, "ming_image.context_refiner." + std::to_string(i), "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        img = block("noise_refiner." + std::to_string(i))->forward(ctx, img, pe_img, nullptr, t);
        mark_graph_cut(img, "ming_image.noise_refiner." + std::to_string(i), "img");
    }

    // The caption goes first to match the order of pe, which these layers use whole.
    ggml_tensor* u = ggml_concat(g, txt, img, 1); // [D, Lc + Li, N]
    for (int64_t i = 0; i < config.num_layers; i++) {
        u = block("layers." + std::to_string(i))->forward(ctx, u, pe, nullptr, t);
        mark_graph_cut(u, "ming_image.layers." + std::to_string(i), "combined");
    }

    // The caption tokens have served as context by now; dropping them leaves the li patches that
    // unpatchify expects.
    ggml_tensor* y = ggml_ext_slice(ctx, u, 1, lc, lc + li, true); // [D, Li, N]
    y = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"))->forward(ctx, y, t);
    // [p²·out_channels, Li, N]
    y = DiT::unpatchify(ctx, y, (H + pad_h) / p, (W + pad_w) / p, p, p, false); // [W', H', C_out, N]
    // Cropping from index 0 takes off the rows and columns added to fill the last patch, so the
    // output has the size of x again.
    y = ggml_ext_slice(ctx, y, 1, 0, H, true);
    y = ggml_ext_slice(ctx, y, 0, 0, W, true); // [W, H, C_out, N]
    return ggml_ext_scale(ctx, y, -1.0f);
}

} // namespace MingImage
