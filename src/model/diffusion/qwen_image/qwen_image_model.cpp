// The Qwen-Image transformer network.

#include "model/diffusion/qwen_image/qwen_image_model.h"

#include <string>
#include <tuple>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"

namespace QwenImage {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

} // namespace

// Builds the network as named children and runs it in two steps. forward pads the latent and each
// reference to whole patches, cuts them into tokens and joins them; forward_orig then embeds the
// timestep, brings image and text to the common width, passes both through the blocks and projects
// the image stream back to patch values. Last, forward keeps the latent's own tokens, reassembles
// them and crops the padding. The latent's tokens have to stay first in the sequence, because that
// final slice starts at 0.
QwenImageModel::QwenImageModel(QwenImageConfig config, std::shared_ptr<QwenTimestepProjEmbeddings> time_embed)
    : config(std::move(config)) {
    // The parameter hides the member of the same name and has been moved from, so the sizes are
    // read through this->config.
    const QwenImageConfig& c = this->config;
    const int64_t D          = c.hidden_size();
    if (time_embed == nullptr) {
        time_embed = std::make_shared<QwenTimestepProjEmbeddings>(D, c.use_additional_t_cond);
    }
    blocks["time_text_embed"] = time_embed;
    blocks["txt_norm"]        = std::make_shared<RMSNorm>(c.joint_attention_dim, 1e-6f);
    blocks["img_in"]          = std::make_shared<Linear>(c.in_channels, D, true);
    blocks["txt_in"]          = std::make_shared<Linear>(c.joint_attention_dim, D, true);
    for (int32_t i = 0; i < c.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImageTransformerBlock>(
            D, c.num_attention_heads, c.attention_head_dim, 1e-6f, c.zero_cond_t);
    }
    blocks["norm_out"] = std::make_shared<AdaLayerNormContinuous>(D, D, false, 1e-6f, true);
    // One token carries a whole patch of output: with the default sizes 2 x 2 x 16 = 64 values.
    blocks["proj_out"] =
        std::make_shared<Linear>(D, static_cast<int64_t>(c.patch_size) * c.patch_size * c.out_channels, true);
}

ggml_tensor* QwenImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                     const std::vector<ggml_tensor*>& ref_latents, ggml_tensor* modulate_index) {
    const int     p     = config.patch_size;
    const int64_t W     = x->ne[0], H = x->ne[1];
    const bool    video = x->ne[3] != 1;
    const int64_t F     = video ? x->ne[2] : 1;
    const int64_t N     = video ? (addition_t_cond != nullptr ? addition_t_cond->ne[0] : x->ne[3]) : x->ne[3];
    // The outer modulo avoids a whole extra patch when the size already fits: with p = 2, a width
    // of 125 gets 1 column and a width of 128 gets 0.
    const int     pad_w = static_cast<int>((p - W % p) % p);
    const int     pad_h = static_cast<int>((p - H % p) % p);

    auto to_tokens = [&](ggml_tensor* latent) {
        // Padding is worked out per latent, since a reference may differ in size from x.
        const int lw = static_cast<int>((p - latent->ne[0] % p) % p);
        const int lh = static_cast<int>((p - latent->ne[1] % p) % p);
        latent = ggml_ext_pad(ctx, latent, lw, lh, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, N]
        if (!video) {
            return DiT::patchify(ctx, latent, p, p, true); // [C·p², h·w, N]
        }
        // Among frames, a reference [W', H', C, 1] would have its channels read as frames, so they
        // are moved to the fourth extent.
        if (latent->ne[3] == 1) {
            latent = ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, latent), latent->ne[0], latent->ne[1],
                                     1, latent->ne[2]); // one frame: [W', H', 1, C]
        }
        return DiT::patchify_3d(ctx, latent, 1, p, p, N, true); // [C·p², T·h·w, N]
    };
    ggml_tensor*  img   = to_tokens(x);
    // Taken before the references are joined, as it marks where x's tokens end.
    const int64_t n_img = img->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        img = ggml_concat(ctx->ggml_ctx, img, to_tokens(ref), 1); // [C·p², n_img + ..., N]
    }

    ggml_tensor* out = forward_orig(ctx, img, timesteps, addition_t_cond, context, pe, modulate_index);
    if (out->ne[1] > n_img) {
        out = ggml_ext_slice(ctx, out, 1, 0, n_img, true); // [p²·C_out, n_img, N]
    }
    // The token grid counts the padded size: a height of 125 with p = 2 gives (125 + 1) / 2 = 63
    // rows.
    const int64_t h = (H + pad_h) / p, w = (W + pad_w) / p;
    if (video) {
        out = DiT::unpatchify_3d(ctx, out, F, h, w, 1, p, p, true); // [W', H', F, C_out·N]
    } else {
        out = DiT::unpatchify(ctx, out, h, w, p, p, true); // [W', H', C_out, N]
    }
    out = ggml_ext_slice(ctx, out, 1, 0, H, true);
    return ggml_ext_slice(ctx, out, 0, 0, W, true); // x's width and height
}

ggml_tensor* QwenImageModel::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps,
                                          ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                          ggml_tensor* modulate_index) {
    auto time_embed = std::static_pointer_cast<QwenTimestepProjEmbeddings>(blocks.at("time_text_embed"));
    ggml_tensor* temb = time_embed->forward(ctx, timesteps, addition_t_cond); // [D, N]
    if (config.zero_cond_t) {
        // The same embedder runs again on zeros. The real timestep has to come first in the joined
        // tensor, because the slice after the blocks keeps the first half.
        ggml_tensor* temb0 = time_embed->forward(ctx, ggml_ext_zeros_like(ctx, timesteps), addition_t_cond);
        temb               = ggml_concat(ctx->ggml_ctx, temb, temb0, 1); // [D, 2N]
    }
    img              = unary(*this, ctx, "img_in", img);                                   // [D, Li, N]
    ggml_tensor* txt = unary(*this, ctx, "txt_in", unary(*this, ctx, "txt_norm", context)); // [D, Lt, N]
    mark_graph_cut(img, "qwen_image.prelude", "img");
    mark_graph_cut(txt, "qwen_image.prelude", "txt");

    for (int32_t i = 0; i < config.num_layers; i++) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        // at throws if config.num_layers was raised after construction, since the children were
        // built from the earlier count.
        auto block             = std::static_pointer_cast<QwenImageTransformerBlock>(blocks.at(name));
        std::tie(img, txt)     = block->forward(ctx, img, txt, temb, pe, modulate_index);
        mark_graph_cut(img, "qwen_image." + name, "img");
        mark_graph_cut(txt, "qwen_image." + name, "txt");
    }
    // The output norm takes one embedding per batch entry, so the timestep 0 half is dropped: [D,
    // 2] becomes [D, 1] for a single image.
    if (config.zero_cond_t) {
        temb = ggml_ext_slice(ctx, temb, 1, 0, temb->ne[1] / 2, true); // the real timestep's [D, N]
    }
    auto norm_out = std::static_pointer_cast<AdaLayerNormContinuous>(blocks.at("norm_out"));
    return unary(*this, ctx, "proj_out", norm_out->forward(ctx, img, temb)); // [p²·C_out, Li, N]
}

} // namespace QwenImage
