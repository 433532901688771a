// The LLaDA-Image transformer network.

#include "model/diffusion/llada_image/llada_image_model.h"

#include <algorithm>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/dit.h"

namespace LLaDAImage {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// `v` [D, N] (N = 1) repeated `count` times -> [D, count].
ggml_tensor* repeat_tokens(GGMLRunnerContext* ctx, ggml_tensor* v, int64_t count) {
    // The single row is broadcast along axis 1 and its width stays v->ne[0]. forward_editing uses
    // this to turn one timestep embedding into a run of per-token modulation rows.
    return ggml_repeat_4d(ctx->ggml_ctx, v, v->ne[0], count, 1, 1);
}

} // namespace

// Adding kTokenAlign - 1 before the integer division makes it round up: 33 gives 64 / 32 * 32 =
// 64, while 32 stays 32 and 0 stays 0, so an absent part takes no positions.
int64_t align_tokens(int64_t n) {
    return (n + ZImage::kTokenAlign - 1) / ZImage::kTokenAlign * ZImage::kTokenAlign;
}

// Takes the unpadded token counts. For cap_len 40, n_img 100 and n_sig 0 the padded sizes are 64,
// 128 and 0, so there are 2 * 64 + 2 * 128 = 384 positions and the latent's output lies in [256,
// 356).
EditLayout::EditLayout(int64_t cap_len, int64_t n_img, int64_t n_sig)
    : cap_len(cap_len),
      cap_pad(align_tokens(cap_len)),
      n_img(n_img),
      img_pad(align_tokens(n_img)),
      n_sig(n_sig),
      sig_pad(align_tokens(n_sig)) {}

// The parameter is moved into the member of the same name, so the body reads the sizes through
// `c`, bound to this->config, and not through the emptied parameter. The strings used as keys of
// `blocks` are the names that the forward methods look up, so a key and its lookup must change
// together.
LLaDAImageModel::LLaDAImageModel(LLaDAImageConfig config) : config(std::move(config)) {
    const LLaDAImageConfig& c = this->config;
    const int64_t p2          = static_cast<int64_t>(c.patch_size) * c.patch_size;
    const int64_t H           = c.hidden_size;
    blocks["x_embedder"]          = std::make_shared<Linear>(c.in_channels * p2, H, true);
    blocks["t_embedder"]          = std::make_shared<TimestepEmbedder>(std::min<int64_t>(H, 1024), 256, 256);
    blocks["cap_embedder.0"]      = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, false);
    blocks["cap_embedder.1"]      = std::make_shared<Linear>(c.cap_feat_dim, H, true);
    blocks["semantic_embedder.0"] = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, false);
    blocks["semantic_embedder.1"] = std::make_shared<Linear>(c.semantic_feat_dim, H, true); // loaded, unused
    blocks["sigvq_embedder.0"]    = std::make_shared<RMSNorm>(c.semantic_feat_dim, c.norm_eps, false);
    blocks["sigvq_embedder.1"]    = std::make_shared<Linear>(c.semantic_feat_dim, H, true);
    // `modulation` has to agree with how the forward methods call the block: those built with true
    // receive a timestep embedding as the last argument, those built with false receive nullptr
    // there.
    auto make_block = [&](bool modulation) {
        return std::make_shared<ZImage::JointTransformerBlock>(0, H, c.head_dim, c.num_heads, c.num_kv_heads,
                                                               c.multiple_of, c.ffn_dim_multiplier, c.norm_eps,
                                                               c.qk_norm, modulation, false, true, 1e-6f);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; i++) {
        const std::string n                 = std::to_string(i);
        blocks["noise_refiner." + n]   = make_block(true);
        blocks["context_refiner." + n] = make_block(false);
        blocks["sigvq_refiner." + n]   = make_block(false);
    }
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = make_block(true);
    }
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(H, c.patch_size, c.out_channels);
}

// The filler tokens are registered by hand because they belong to no sub-block. Their type is F32
// and their length hidden_size whatever the weights map says, as that argument is not read.
void LLaDAImageModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    for (const char* name : {"cap_pad_token", "x_pad_token", "sigvq_pad_token"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    }
}

// The cast is not checked at run time, so `name` must be one that the constructor filled through
// make_block.
std::shared_ptr<ZImage::JointTransformerBlock> LLaDAImageModel::block(const std::string& name) {
    return std::static_pointer_cast<ZImage::JointTransformerBlock>(blocks.at(name));
}

ggml_tensor* LLaDAImageModel::to_patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    const int     p     = config.patch_size;
    // The outer modulo turns a full patch of padding into none: with p = 2 a width of 33 gives (2
    // - 1) % 2 = 1, and a width of 32 gives (2 - 0) % 2 = 0. With p = 1 nothing is padded.
    const int     pad_w = static_cast<int>((p - latent->ne[0] % p) % p);
    const int     pad_h = static_cast<int>((p - latent->ne[1] % p) % p);
    latent = ggml_ext_pad(ctx, latent, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, N]
    return DiT::patchify(ctx, latent, p, p, false);                                            // [C·p², h·w, N]
}

ggml_tensor* LLaDAImageModel::from_patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H) {
    const int     p = config.patch_size;
    // The patch grid is recomputed from the uncropped size by rounding up, which must match the
    // padding in to_patch_tokens: H = 33 with p = 2 gives h = 17, so unpatchify yields 34 rows.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    ggml_tensor* out = DiT::unpatchify(ctx, tokens, h, w, p, p, false); // [w·p, h·p, C_out, N]
    // Keeping the first H rows and then the first W columns drops the padding, which relies on it
    // sitting at the far end of each axis.
    out              = ggml_ext_slice(ctx, out, 1, 0, H, true);
    out              = ggml_ext_slice(ctx, out, 0, 0, W, true); // [W, H, C_out, N]
    return ggml_ext_scale(ctx, out, -1.0f);
}

ggml_tensor* LLaDAImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    // The size for the way back comes from `x` itself and not from the padded latent, so the
    // result has exactly the width and height of the input.
    ggml_tensor* out = forward_core(ctx, to_patch_tokens(ctx, x), timesteps, context, pe); // [p²·C_out, n_img, N]
    return from_patch_tokens(ctx, out, x->ne[0], x->ne[1]);                                 // [W, H, C_out, N]
}

ggml_tensor* LLaDAImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* xp, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe) {
    auto t_embedder    = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_emb = t_embedder->forward(ctx, timesteps);                                      // [256, N]
    ggml_tensor* txt   = unary(*this, ctx, "cap_embedder.1", unary(*this, ctx, "cap_embedder.0", context));
    ggml_tensor* img   = unary(*this, ctx, "x_embedder", xp); // [H, n_img, N]
    mark_graph_cut(txt, "llada_image.prelude", "txt");
    mark_graph_cut(img, "llada_image.prelude", "img");
    mark_graph_cut(t_emb, "llada_image.prelude", "t_emb");
    // The real token count has to be taken before pad_tokens lengthens axis 1, since the final
    // slice uses it to leave out the fillers.
    const int64_t n_img = img->ne[1];

    txt = ZImage::pad_tokens(ctx, txt, params.at("cap_pad_token")); // [H, cap_pad, N]
    img = ZImage::pad_tokens(ctx, img, params.at("x_pad_token"));   // [H, img_pad, N]
    // `pe` must hold one entry per padded position, caption first and image after it. A caption of
    // 40 tokens and an image of 1000 become 64 and 1024, so pe->ne[3] has to be 1088.
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    const int64_t cap_pad = txt->ne[1];
    ggml_tensor*  txt_pe  = ggml_ext_slice(ctx, pe, 3, 0, cap_pad, true);
    ggml_tensor*  img_pe  = ggml_ext_slice(ctx, pe, 3, cap_pad, pe->ne[3], true);

    // The caption is refined on its own, without the timestep, using the rotary entries of its own
    // positions.
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        txt = block("context_refiner." + n)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        mark_graph_cut(txt, "llada_image.context_refiner." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = block("noise_refiner." + n)->forward(ctx, img, img_pe, nullptr, t_emb);
        mark_graph_cut(img, "llada_image.noise_refiner." + n, "img");
    }
    // Caption before image is the order of `pe`, which the main layers take whole; swapping the
    // two would give tokens the wrong positions.
    ggml_tensor* s = ggml_concat(ctx->ggml_ctx, txt, img, 1); // [H, cap_pad + img_pad, N]
    mark_graph_cut(s, "llada_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        s = block("layers." + n)->forward(ctx, s, pe, nullptr, t_emb);
        mark_graph_cut(s, "llada_image.layers." + n, "txt_img");
    }
    ggml_tensor* out = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"))->forward(ctx, s, t_emb);
    // The output covers the joint sequence, so the caption and the image fillers are cut away:
    // with cap_pad 64 and n_img 1000 the tokens 64 to 1063 remain.
    return ggml_ext_slice(ctx, out, 1, cap_pad, cap_pad + n_img, true); // [p²·C_out, n_img, N]
}

ggml_tensor* LLaDAImageModel::forward_editing(GGMLRunnerContext* ctx, ggml_tensor* xp, ggml_tensor* timesteps,
                                              ggml_tensor* context, ggml_tensor* sigvq, ggml_tensor* rp,
                                              ggml_tensor* pe) {
    ggml_context* g          = ctx->ggml_ctx;
    auto          t_embedder = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor*  t_emb      = t_embedder->forward(ctx, timesteps);                    // [256, 1]
    // Scaling the timesteps by zero yields the embedding of timestep 0 in the same shape as t_emb,
    // with no further graph input.
    ggml_tensor*  t0         = t_embedder->forward(ctx, ggml_scale(g, timesteps, 0.0f)); // [256, 1], clean

    ggml_tensor* txt = unary(*this, ctx, "cap_embedder.1", unary(*this, ctx, "cap_embedder.0", context));
    // The layout needs the unpadded counts, so it is built before `txt` is padded. It takes n_img
    // from `xp` alone, so `rp` must have the same number of tokens.
    const EditLayout layout(txt->ne[1], xp->ne[1], sigvq != nullptr ? sigvq->ne[1] : 0);
    txt               = ZImage::pad_tokens(ctx, txt, params.at("cap_pad_token")); // [H, cap_pad, 1]
    ggml_tensor* txt2 = ggml_concat(g, txt, txt, 1);                              // [H, 2·cap_pad, 1]

    ggml_tensor* ref  = ZImage::pad_tokens(ctx, unary(*this, ctx, "x_embedder", rp), params.at("x_pad_token"));
    ggml_tensor* img  = ZImage::pad_tokens(ctx, unary(*this, ctx, "x_embedder", xp), params.at("x_pad_token"));
    ggml_tensor* imgs = ggml_concat(g, ref, img, 1); // [H, 2·img_pad, 1]

    ggml_tensor* sig = nullptr;
    if (sigvq != nullptr) {
        sig = unary(*this, ctx, "sigvq_embedder.1", unary(*this, ctx, "sigvq_embedder.0", sigvq));
        sig = ZImage::pad_tokens(ctx, sig, params.at("sigvq_pad_token")); // [H, sig_pad, 1]
    }
    // Unlike the layout's fields of similar name, these lengths are measured after padding. The
    // assertion thus compares the tensors actually built with the positions in `pe`.
    const int64_t cap_len = txt->ne[1], img_len = img->ne[1], sig_len = sig != nullptr ? sig->ne[1] : 0;
    GGML_ASSERT(cap_len * 2 + img_len * 2 + sig_len == pe->ne[3]);
    const int64_t txt_end = 2 * layout.cap_pad, img_end = txt_end + 2 * layout.img_pad;
    ggml_tensor*  txt_pe  = ggml_ext_slice(ctx, pe, 3, 0, txt_end, true);
    ggml_tensor*  img_pe  = ggml_ext_slice(ctx, pe, 3, txt_end, img_end, true);

    // One modulation per token: the reference clean, the latent at the timestep.
    ggml_tensor* m_img = ggml_concat(g, repeat_tokens(ctx, t0, layout.img_pad),
                                     repeat_tokens(ctx, t_emb, layout.img_pad), 1); // [256, 2·img_pad]
    // Both caption copies pass through the refiner as one sequence, so txt_pe spans the two of
    // them.
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        txt2 = block("context_refiner." + std::to_string(i))->forward(ctx, txt2, txt_pe, nullptr, nullptr);
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        imgs = block("noise_refiner." + std::to_string(i))->forward(ctx, imgs, img_pe, nullptr, m_img);
    }
    ggml_tensor* seq = ggml_concat(g, txt2, imgs, 1); // [H, 2·cap_pad + 2·img_pad, 1]
    // The rows must follow the token order of `seq`: the first caption copy gets timestep 0 and
    // the second the current timestep, in line with the reference and latent images in m_img.
    ggml_tensor* m   = ggml_concat(g, ggml_concat(g, repeat_tokens(ctx, t0, layout.cap_pad),
                                                   repeat_tokens(ctx, t_emb, layout.cap_pad), 1),
                                   m_img, 1); // [256, 2·cap_pad + 2·img_pad]
    // The semantic tokens go last in the sequence, the rotary table and the modulation alike, so
    // leaving them out shifts no other part. Their rows use timestep 0, as they describe the
    // reference.
    if (sig != nullptr) {
        ggml_tensor* sig_pe = ggml_ext_slice(ctx, pe, 3, img_end, pe->ne[3], true);
        for (int64_t i = 0; i < config.num_refiner_layers; i++) {
            sig = block("sigvq_refiner." + std::to_string(i))->forward(ctx, sig, sig_pe, nullptr, nullptr);
        }
        seq = ggml_concat(g, seq, sig, 1);                                   // [H, positions, 1]
        m   = ggml_concat(g, m, repeat_tokens(ctx, t0, layout.sig_pad), 1); // [256, positions]
    }
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        seq = block("layers." + n)->forward(ctx, seq, pe, nullptr, m);
        mark_graph_cut(seq, "llada_image.layers." + n, "seq");
    }
    // The final layer also takes the per-token rows, so `m` must still cover the whole sequence
    // here, even though the slice below keeps just the latent's real tokens.
    ggml_tensor* out = std::static_pointer_cast<ZImage::FinalLayer>(blocks.at("final_layer"))->forward(ctx, seq, m);
    return ggml_ext_slice(ctx, out, 1, layout.output_begin(), layout.output_end(), true); // [p²·C_out, n_img, 1]
}

} // namespace LLaDAImage
