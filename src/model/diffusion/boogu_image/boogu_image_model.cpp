// The Boogu Image transformer.

#include "model/diffusion/boogu_image/boogu_image_model.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"

namespace BooguImage {

using vx::ggml_graph_cut::mark_graph_cut;

namespace {

// Builds the transformer's blocks from the config and lays out the compute graph for one latent.
// The constructor registers each block under the name by which forward and embed_refs look it up,
// so a name has to change in both places. forward embeds time and caption, turns latent and
// references into tokens, refines the three streams apart and then joins them. Text, references
// and image keep this order both in the joined sequence and in the rotary table, and the slices of
// the table and the final cut of the image tokens rely on it.
std::shared_ptr<BooguImageTransformerBlock> transformer_block(GGMLBlock& block, const std::string& name) {
    // The cast is unchecked, so the name must belong to a block that the constructor made as this
    // type.
    return std::static_pointer_cast<BooguImageTransformerBlock>(block.blocks.at(name));
}

// A latent [W, H, C, N] padded at the end to whole p x p patches and patchified:
// [p·p·C, (H'/p)·(W'/p), N], a token's p x p pixels row by row, channel fastest.
ggml_tensor* patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    // The outer modulo turns a full patch of padding into none: for p = 2 a width of 65 is padded
    // by 1, and a width of 64 by (2 - 0) % 2 = 0.
    const int pad_w = static_cast<int>((p - x->ne[0] % p) % p);
    const int pad_h = static_cast<int>((p - x->ne[1] % p) % p);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    return DiT::patchify(ctx, x, p, p, false);
}

// Positions [begin, end) of a rotary table [2, 2, r/2, L].
ggml_tensor* pe_range(GGMLRunnerContext* ctx, ggml_tensor* pe, int64_t begin, int64_t end) {
    return ggml_ext_slice(ctx, pe, 3, begin, end, true);
}

} // namespace

BooguImageModel::BooguImageModel(BooguImageConfig c) : config(std::move(c)) {
    const int64_t D = config.hidden_size, H = config.num_heads, K = config.num_kv_heads;
    const int64_t p = config.patch_size;
    const float eps = config.norm_eps;
    blocks["x_embedder"]               = std::make_shared<Linear>(p * p * config.in_channels, D, true);
    // Same shape as x_embedder but with weights of its own, so references and latent are embedded
    // differently.
    blocks["ref_image_patch_embedder"] = std::make_shared<Linear>(p * p * config.in_channels, D, true);
    blocks["time_caption_embed"] = std::make_shared<LuminaCombinedTimestepCaptionEmbedding>(
        D, config.cap_feat_dim, 256, eps, config.t_scale);
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        blocks["noise_refiner." + n] =
            std::make_shared<BooguImageTransformerBlock>(D, H, K, config.multiple_of, eps, true);
        blocks["ref_image_refiner." + n] =
            std::make_shared<BooguImageTransformerBlock>(D, H, K, config.multiple_of, eps, true);
        // The last argument is false only here, matching forward, which passes this refiner no
        // time embedding while the other transformer blocks receive c.
        blocks["context_refiner." + n] =
            std::make_shared<BooguImageTransformerBlock>(D, H, K, config.multiple_of, eps, false);
    }
    for (int64_t i = 0; i < config.num_double_stream_layers; i++) {
        blocks["double_stream_layers." + std::to_string(i)] =
            std::make_shared<BooguImageDoubleStreamBlock>(D, H, K, config.multiple_of, eps);
    }
    for (int64_t i = 0; i < config.num_layers; i++) {
        blocks["single_stream_layers." + std::to_string(i)] =
            std::make_shared<BooguImageTransformerBlock>(D, H, K, config.multiple_of, eps, true);
    }
    // Each token is projected to one whole output patch, 2 * 2 * 16 = 64 values with the default
    // sizes.
    blocks["norm_out"] =
        std::make_shared<LuminaLayerNormContinuous>(D, config.adaln_embed_dim, p * p * config.out_channels);
}

void BooguImageModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["image_index_embedding"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, kIndexRows);
}

ggml_tensor* BooguImageModel::image_index_embedding(GGMLRunnerContext* ctx, int64_t index) {
    GGML_ASSERT(index >= 0 && index < kIndexRows);
    ggml_tensor* table = params.at("image_index_embedding");
    // A view of one row, not a copy: the byte offset is the index times the row stride nb[1].
    return ggml_view_3d(ctx->ggml_ctx, table, table->ne[0], 1, 1, table->nb[1], table->nb[1],
                        static_cast<size_t>(index) * table->nb[1]); // [D, 1, 1]
}

ggml_tensor* BooguImageModel::embed_refs(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& refs) {
    if (refs.empty()) {
        return nullptr;
    }
    ggml_tensor* out = nullptr;
    for (size_t i = 0; i < refs.size(); i++) {
        ggml_tensor* tokens = patch_tokens(ctx, refs[i], config.patch_size);           // [p·p·Ci, Lk, 1]
        tokens              = unary(*this, ctx, "ref_image_patch_embedder", tokens);     // [D, Lk, 1]
        // The single row is broadcast over the reference's Lk tokens, so references may differ in
        // size.
        tokens = ggml_add(ctx->ggml_ctx, tokens,
                          image_index_embedding(ctx, std::min<int64_t>(static_cast<int64_t>(i), kIndexRows - 1)));
        out = out == nullptr ? tokens : ggml_concat(ctx->ggml_ctx, out, tokens, 1); // [D, Lr, 1]
    }
    return out;
}

ggml_tensor* BooguImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& refs) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(x->ne[3] == 1);
    const int     p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // Rounds up to the same patch grid that patch_tokens pads to: W = 65 with p = 2 gives 33
    // columns. unpatchify needs this padded grid, not W and H.
    const int64_t w = (W + p - 1) / p, h = (H + p - 1) / p;

    // The network's time runs opposite to the sampler's: 1 - t.
    ggml_tensor* t = ggml_scale_bias(g, timesteps, -1.0f, 1.0f);
    auto [c, txt]  = std::static_pointer_cast<LuminaCombinedTimestepCaptionEmbedding>(blocks.at("time_caption_embed"))
                        ->forward(ctx, t, context); // c [A, N], txt [D, Lt, N]
    ggml_tensor* img = unary(*this, ctx, "x_embedder", patch_tokens(ctx, x, p)); // [D, Li, N]
    ggml_tensor* ref = embed_refs(ctx, refs);                                    // [D, Lr, 1] or null

    const int64_t Lt = txt->ne[1], Li = img->ne[1], Lr = ref != nullptr ? ref->ne[1] : 0;
    // The slices below are plain offsets into this table, so a table built for other reference
    // sizes would shift the image's positions.
    GGML_ASSERT(pe->ne[3] == Lt + Lr + Li);
    ggml_tensor* pe_t = pe_range(ctx, pe, 0, Lt);
    ggml_tensor* pe_i = pe_range(ctx, pe, Lt + Lr, Lt + Lr + Li);

    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        txt = transformer_block(*this, "context_refiner." + n)->forward(ctx, txt, pe_t, nullptr);
        mark_graph_cut(txt, "boogu.context_refiner." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = transformer_block(*this, "noise_refiner." + n)->forward(ctx, img, pe_i, c);
        mark_graph_cut(img, "boogu.noise_refiner." + n, "img");
    }
    if (ref != nullptr) {
        ggml_tensor* pe_r = pe_range(ctx, pe, Lt, Lt + Lr);
        for (int64_t i = 0; i < config.num_refiner_layers; i++) {
            const std::string n = std::to_string(i);
            ref = transformer_block(*this, "ref_image_refiner." + n)->forward(ctx, ref, pe_r, c);
            mark_graph_cut(ref, "boogu.ref_image_refiner." + n, "ref_img");
        }
        img = ggml_concat(g, ref, img, 1); // [D, Lr + Li, N]
    }

    // img holds Lr + Li tokens if there are references and Li otherwise, so this one range fits
    // both cases.
    ggml_tensor* pe_m = pe_range(ctx, pe, Lt, Lt + img->ne[1]);
    for (int64_t i = 0; i < config.num_double_stream_layers; i++) {
        const std::string name = "double_stream_layers." + std::to_string(i);
        // The layer gets the whole table and also the part without text. Both streams are assigned
        // from one result, so text and image each come from the same inputs.
        std::tie(img, txt) =
            std::static_pointer_cast<BooguImageDoubleStreamBlock>(blocks.at(name))->forward(ctx, img, txt, pe, pe_m, c);
        mark_graph_cut(img, "boogu." + name, "img");
        mark_graph_cut(txt, "boogu." + name, "txt");
    }

    ggml_tensor* hidden = ggml_concat(g, txt, img, 1); // [D, Lt + Lr + Li, N]
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string name = "single_stream_layers." + std::to_string(i);
        hidden                 = transformer_block(*this, name)->forward(ctx, hidden, pe, c);
        mark_graph_cut(hidden, "boogu." + name, "hidden_states");
    }

    ggml_tensor* out = std::static_pointer_cast<LuminaLayerNormContinuous>(blocks.at("norm_out"))
                           ->forward(ctx, hidden, c);                       // [p·p·Co, L, N]
    const int64_t L  = out->ne[1];
    // The image tokens are the last Li of the sequence. With Lt = 20, Lr = 100 and Li = 256, L is
    // 376 and the slice runs from 120 to 376, dropping text and references.
    out              = ggml_ext_slice(ctx, out, 1, L - Li, L, true);        // [p·p·Co, Li, N]
    out              = DiT::unpatchify(ctx, out, h, w, p, p, false);        // [W', H', Co, N]
    // The padding was added at the end, so cutting from 0 to H and from 0 to W removes exactly
    // that.
    out              = ggml_ext_slice(ctx, out, 1, 0, H, false);
    out              = ggml_ext_slice(ctx, out, 0, 0, W, true);             // [W, H, Co, N]
    // Goes with the reversed time above: a rate of change along 1 - t has the opposite sign along
    // t.
    return ggml_ext_scale(ctx, out, -1.0f);
}

} // namespace BooguImage
