// The HiDream O1 network.

#include "model/diffusion/hidream_o1/hidream_o1_model.h"

#include <algorithm>
#include <set>
#include <string>

#include "model/common/dit.h"

namespace HiDreamO1 {

namespace {

template <typename T>
std::shared_ptr<T> typed_child(GGMLBlock& block, const std::string& name) {
    auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Rows [start, end) of x [C, L, 1].
ggml_tensor* rows(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    // A view into x's memory, not a copy; the callers wrap it in ggml_cont to get a tensor of its
    // own.
    return ggml_view_3d(ctx->ggml_ctx, x, x->ne[0], end - start, x->ne[2], x->nb[1], x->nb[2], start * x->nb[1]);
}

} // namespace

HiDreamO1Model::HiDreamO1Model(const HiDreamO1Config& config)
    : llm_config(config.llm_config), patch_size(config.patch_size) {
    const int64_t D           = llm_config.hidden_size;
    blocks["language_model"]  = std::make_shared<LLM::TextModel>(llm_config, "llm.text");
    blocks["t_embedder1"]     = std::make_shared<TimestepEmbedder>(D);
    blocks["x_embedder"]      = std::make_shared<BottleneckPatchEmbed>(patch_width(), D / 4, D);
    blocks["final_layer2"]    = std::make_shared<FinalLayer>(D, patch_width());
}

std::shared_ptr<LLM::TextModel> HiDreamO1Model::text_model() {
    return typed_child<LLM::TextModel>(*this, "language_model");
}

std::shared_ptr<TimestepEmbedder> HiDreamO1Model::timestep_embedder() {
    return typed_child<TimestepEmbedder>(*this, "t_embedder1");
}

std::shared_ptr<BottleneckPatchEmbed> HiDreamO1Model::patch_embedder() {
    return typed_child<BottleneckPatchEmbed>(*this, "x_embedder");
}

std::shared_ptr<FinalLayer> HiDreamO1Model::final_layer() {
    return typed_child<FinalLayer>(*this, "final_layer2");
}

ggml_tensor* HiDreamO1Model::patches(GGMLRunnerContext* ctx, ggml_tensor* image) {
    // A side of 1000 pixels with patch side 32 gives 32 patches, so 1024 - 1000 = 24 pixels are
    // added; a side that is already a multiple adds none.
    const int pad_w = static_cast<int>(patches_along(image->ne[0]) * patch_size - image->ne[0]);
    const int pad_h = static_cast<int>(patches_along(image->ne[1]) * patch_size - image->ne[1]);
    if (pad_w > 0 || pad_h > 0) {
        image = ggml_ext_pad(ctx, image, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', 3, 1]
    }
    return DiT::patchify(ctx, image, patch_size, patch_size, true); // [3·p², n, 1]
}

ggml_tensor* HiDreamO1Model::forward(GGMLRunnerContext* ctx, const HiDreamO1Inputs& in) {
    ggml_context* g  = ctx->ggml_ctx;
    auto          lm = text_model();

    ggml_tensor* text = lm->embed(ctx, in.input_ids);                   // [D, Lt, 1]
    text              = lm->splice_image_embeds(ctx, text, in.vision_embeds); // [D, Ls, 1]
    // Read after the splice, because the mask, the positions and image_start count rows of the
    // expanded text, not of input_ids.
    const int64_t Ls  = text->ne[1];

    // The last text token is the timestep token's place.
    ggml_tensor* t = timestep_embedder()->forward(ctx, in.timesteps); // [D, 1]
    t              = ggml_reshape_3d(g, t, t->ne[0], 1, 1);            // [D, 1, 1]
    ggml_tensor* prefix = t;
    // The timestep row replaces the last text row, so the length stays Ls: 20 rows become rows
    // 0..18 plus t. With a single text row nothing is left to keep, and t alone is the prefix.
    if (Ls >= 2) {
        prefix = ggml_concat(g, ggml_cont(g, rows(ctx, text, 0, Ls - 1)), t, 1); // [D, Ls, 1]
    }

    ggml_tensor* img = patches(ctx, in.x); // [P, n_x, 1]
    const int64_t n_x = img->ne[1];
    // References go behind the noisy image's patches, so the n_x rows from the image start belong
    // to the noisy image alone.
    for (ggml_tensor* ref : in.ref_images) {
        img = ggml_concat(g, img, patches(ctx, ref), 1); // [P, n_img, 1]
    }
    img = patch_embedder()->forward(ctx, img); // [D, n_img, 1]

    ggml_tensor* seq = ggml_concat(g, prefix, img, 1); // [D, L, 1]
    seq = lm->forward_embeds(ctx, seq, in.input_pos, in.attention_mask, std::set<int>{}, {}, nullptr, false);
    seq = final_layer()->forward(ctx, seq); // [P, L, 1]

    const int64_t start = in.image_start < 0 ? prefix->ne[1] : in.image_start;
    ggml_tensor*  out   = ggml_cont(g, rows(ctx, seq, start, start + n_x)); // [P, n_x, 1]
    const int64_t W = in.x->ne[0], H = in.x->ne[1];
    // The row count comes before the column count. For W = 1000, H = 600 that is 19 by 32 patches,
    // giving 1024 x 608 pixels; the view below then cuts the padding off again, so that the result
    // can be subtracted from x.
    out = DiT::unpatchify(ctx, out, patches_along(H), patches_along(W), patch_size, patch_size, true); // [W', H', 3, 1]
    if (out->ne[0] != W || out->ne[1] != H) {
        out = ggml_cont(g, ggml_view_4d(g, out, W, H, out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0));
    } // [W, H, 3, 1]

    // The floor keeps the division finite: t0 = 0.75 gives a scale of 4, t0 = 1 gives 1e6. The
    // scale is a constant in the graph, so t0 has to agree with the timesteps input, and a new
    // value needs a new graph.
    const float scale = 1.0f / std::max(1.0f - in.t0, 1e-6f);
    return ggml_scale(g, ggml_sub(g, in.x, out), scale); // [W, H, 3, 1]
}

} // namespace HiDreamO1
