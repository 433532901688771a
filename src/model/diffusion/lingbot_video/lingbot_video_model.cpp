// The LingBot Video transformer.

#include "model/diffusion/lingbot_video/lingbot_video_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"

namespace LingBotVideo {

using vx::ggml_graph_cut::mark_graph_cut;

// Turns a video latent, a timestep and text hidden states into a graph that predicts a latent with
// the same width, height and frame count. Patches and text are brought to the hidden width and
// joined into one sequence that the blocks attend over together, while the timestep embedding
// steers the modulation in each block and at the output. The video tokens are then cut out and
// unfolded into a latent. The constructor registers layers under the names forward looks up, so
// the two must change together.
LingBotVideoModel::LingBotVideoModel(LingBotVideoConfig c) : config(std::move(c)) {
    const int64_t h = config.hidden_size;
    const int64_t p = int64_t(config.patch_t) * config.patch_h * config.patch_w;
    blocks["patch_embedder"] = std::make_shared<Linear>(config.in_channels * p, h, config.patch_bias);
    blocks["time_embedder"] =
        std::make_shared<QwenImage::TimestepEmbedding>(config.freq_dim, h, h, 0, config.time_bias);
    blocks["time_modulation.1"] = std::make_shared<Linear>(h, 6 * h, true);
    blocks["text_embedder"]     = std::make_shared<LingBotVideoTextEmbedder>(config.text_dim, h, config.eps);
    for (int64_t i = 0; i < config.depth; i++) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LingBotVideoBlock>(config, config.sparse_layers.count(int32_t(i)) != 0);
    }
    blocks["norm_out"]              = std::make_shared<LayerNorm>(h, config.eps, false, false);
    blocks["norm_out_modulation.1"] = std::make_shared<Linear>(h, 2 * h, true);
    blocks["proj_out"]              = std::make_shared<Linear>(h, config.out_channels * p, true);
}

// Returns the text of the first failed condition instead of asserting, so that the runner can log
// it and give up cleanly; forward asserts that the result is empty. x_ne must point to four
// extents in the order W, H, T, channels.
std::string LingBotVideoModel::input_error(const int64_t* x_ne, bool has_context) const {
    if (!has_context) {
        return "context != nullptr";
    }
    if (x_ne[3] != config.in_channels) {
        return "x->ne[3] == config.in_channels";
    }
    // forward finds the patch counts by integer division, so a remainder would be lost: a width of
    // 65 with patches of 2 would count as 32 patches.
    if (x_ne[2] % config.patch_t != 0) {
        return "x->ne[2] % config.patch_t == 0";
    }
    if (x_ne[1] % config.patch_h != 0) {
        return "x->ne[1] % config.patch_h == 0";
    }
    if (x_ne[0] % config.patch_w != 0) {
        return "x->ne[0] % config.patch_w == 0";
    }
    return "";
}

ggml_tensor* LingBotVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe) {
    GGML_ASSERT(input_error(x->ne, context != nullptr).empty());
    ggml_context* g  = ctx->ggml_ctx;
    const int     pt = config.patch_t, ph = config.patch_h, pw = config.patch_w;
    const int64_t t_len = x->ne[2] / pt, h_len = x->ne[1] / ph, w_len = x->ne[0] / pw;
    const int64_t n_img = t_len * h_len * w_len;
    const int64_t h     = config.hidden_size;

    ggml_tensor* img = DiT::patchify_3d(ctx, x, pt, ph, pw, 1, false);        // [C·p, N_img, 1, 1]
    img              = unary(*this, ctx, "patch_embedder", img);              // [H, N_img, 1]
    ggml_tensor* txt = std::static_pointer_cast<LingBotVideoTextEmbedder>(blocks.at("text_embedder"))
                           ->forward(ctx, context);                             // [H, L, 1]
    // Video tokens have to come first: the rotary table is laid out in this order, and the slice
    // at the end takes the first n_img tokens.
    ggml_tensor* seq = ggml_concat(g, img, txt, 1);                           // [H, N, 1]
    const int64_t n  = seq->ne[1];

    ggml_tensor* t_emb = ggml_ext_timestep_embedding(ctx, timesteps, int(config.freq_dim), 10000, 1.0f); // [f, B]
    t_emb              = std::static_pointer_cast<QwenImage::TimestepEmbedding>(blocks.at("time_embedder"))
                ->forward(ctx, t_emb);                                        // [H, B]
    const int64_t B    = t_emb->ne[1];
    // The embedding gains a token axis and is repeated along it, text tokens included, so that the
    // modulation matches the sequence token by token.
    ggml_tensor* t_tok = ggml_repeat_4d(g, ggml_reshape_3d(g, t_emb, h, 1, B), h, n, B, 1); // [H, N, B]
    ggml_tensor* t_act = ggml_silu(g, t_tok);
    // This projection runs once and its result is shared by the blocks, which differ in the
    // scale_shift_table each one adds to it.
    ggml_tensor* t_mod = unary(*this, ctx, "time_modulation.1", t_act);      // [6H, N, B]

    // Cuts are marked on the token stream here and after each block. t_mod and pe also feed the
    // later blocks, so the stream is not the only tensor that crosses a cut.
    mark_graph_cut(seq, "lingbot_video.prelude", "hidden_states");
    for (int64_t i = 0; i < config.depth; i++) {
        const std::string name = "blocks." + std::to_string(i);
        seq = std::static_pointer_cast<LingBotVideoBlock>(blocks.at(name))->forward(ctx, seq, t_mod, pe);
        mark_graph_cut(seq, "lingbot_video." + name, "hidden_states");
    }

    // shift, scale: [H, N, B] each
    std::vector<ggml_tensor*> m = ggml_ext_chunk(ctx, unary(*this, ctx, "norm_out_modulation.1", t_act), 2, 0, true);
    // norm_out is built without a learned scale or bias; its shift and scale come from the
    // timestep through a projection of t_act, separate from the one behind t_mod.
    ggml_tensor* y = ggml_ext_modulate(ctx, unary(*this, ctx, "norm_out", seq), m[0], m[1]);
    y              = unary(*this, ctx, "proj_out", y);                        // [Cout·p, N, 1]
    // The text has acted on the video through attention and is dropped here, since unpatchifying
    // needs exactly t_len · h_len · w_len tokens.
    y              = ggml_ext_slice(ctx, y, 1, 0, n_img, true);               // [Cout·p, N_img, 1]
    // Each token unfolds into one patch: with 16 output channels and p = 4, its 64 values become 2
    // x 2 positions of 16 channels in one frame.
    return DiT::unpatchify_3d(ctx, y, t_len, h_len, w_len, pt, ph, pw, false); // [W, H, T, Cout]
}

} // namespace LingBotVideo
