// The Z-Image transformer network.

#include "model/diffusion/z_image_model.h"

#include <algorithm>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/common/block_dit_embedders.h"
#include "model/diffusion/dit.h"

namespace ZImage {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Builds the transformer's blocks and wires them into a ggml graph that maps a latent, a caption
// and timesteps to a negated prediction. forward pads and splits the latent into patch tokens,
// calls forward_core and reverses those steps on the result. forward_core embeds both token
// streams, fills them up to multiples of this constant, refines them separately, joins them
// caption first and cuts the image part out again. The position tensor passed in has to be built
// for the same filled-up counts.
constexpr int64_t kTokenAlign = 32;

// tokens [D, L, N] followed by the filler [D] repeated up to a multiple of 32 tokens.
ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* filler) {
    // For 77 tokens the remainder is 13, so 19 are missing and the result has 96. For 64 the outer
    // modulo turns 32 into 0.
    const int64_t missing = (kTokenAlign - tokens->ne[1] % kTokenAlign) % kTokenAlign;
    // A sequence that already fits is returned as it is, which also avoids creating a tensor with
    // no tokens.
    if (missing == 0) {
        return tokens;
    }
    // The filler is shaped as a single token first, then repeated along the tokens and the batch,
    // so the items of a batch share the same filler.
    ggml_tensor* fill = ggml_repeat_4d(ctx->ggml_ctx, ggml_reshape_3d(ctx->ggml_ctx, filler, filler->ne[0], 1, 1),
                                       tokens->ne[0], missing, tokens->ne[2], 1); // [D, missing, N]
    return ggml_concat(ctx->ggml_ctx, tokens, fill, 1);                          // [D, L + missing, N]
}

} // namespace

ZImageModel::ZImageModel(ZImageConfig config, const TensorStorageMap&) : config(std::move(config)) {
    // Reads the sizes from the member, since the constructor's parameter was emptied by the move.
    const ZImageConfig& c = this->config;
    const int64_t p2      = static_cast<int64_t>(c.patch_size) * c.patch_size;
    blocks["x_embedder"]  = std::make_shared<Linear>(c.in_channels * p2, c.hidden_size, true);
    blocks["t_embedder"] =
        std::make_shared<TimestepEmbedder>(std::min<int64_t>(c.hidden_size, 1024), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    // The modulation flag must agree with forward_core, which passes the timestep embedding to the
    // noise refiner and the main layers but null to the context refiner.
    auto make_block = [&](int64_t i, bool modulation) {
        return std::make_shared<JointTransformerBlock>(static_cast<int32_t>(i), c.hidden_size, c.head_dim,
                                                       c.num_heads, c.num_kv_heads, c.multiple_of,
                                                       c.ffn_dim_multiplier, c.norm_eps, c.qk_norm, modulation,
                                                       true, false, 1e-6f);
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
    // Turns a token of hidden_size into the out_channels · p² values of one patch, which
    // unpatchify later needs.
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch_size, c.out_channels);
}

void ZImageModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // The fillers are as wide as the hidden size because they are appended after the embedders,
    // not to the raw caption or patches.
    params["cap_pad_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    for (auto& [name, control] : control_blocks) {
        control->init(ctx, tensor_storage_map, prefix + name);
    }
}

// at throws std::out_of_range for an unknown name, but the cast does not check the type, so pass
// names of joint blocks only.
std::shared_ptr<JointTransformerBlock> ZImageModel::block(const std::string& name) {
    return std::static_pointer_cast<JointTransformerBlock>(blocks.at(name));
}

// Compares shapes without touching tensor data, so it can run before the graph is started. The
// first failing condition is the one reported.
std::string ZImageModel::control_refusal(const int64_t* x_ne, const int64_t* control_ne, bool has_refs) const {
    if (!control_enabled) {
        return "control_enabled";
    }
    if (control_ne[2] != CONTROL_IN_CHANNELS) {
        return "control_latent->ne[2] == CONTROL_IN_CHANNELS";
    }
    if (!(control_ne[0] == x_ne[0] && control_ne[1] == x_ne[1] && control_ne[3] == x_ne[3])) {
        return "control_latent->ne[0] == W && control_latent->ne[1] == H && control_latent->ne[3] == N";
    }
    if (has_refs) {
        return "ref_latents.empty()";
    }
    return "";
}

ggml_tensor* ZImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                  ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                                  ggml_tensor* control_latent, float control_strength) {
    if (control_latent != nullptr) {
        const std::string refusal = control_refusal(x->ne, control_latent->ne, !ref_latents.empty());
        if (!refusal.empty()) {
            LOG_ERROR("z_image: control latent refused: %s", refusal.c_str());
            return nullptr;
        }
    }
    const int     p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // With p = 2 a height of 33 gets one extra row and a height of 32 gets none.
    const int pad_w = static_cast<int>((p - W % p) % p);
    const int pad_h = static_cast<int>((p - H % p) % p);
    // Uses the padding computed for x on the other latents too, so a reference latent must reach a
    // multiple of p with the same amounts.
    auto to_tokens  = [&](ggml_tensor* latent) {
        latent = ggml_ext_pad(ctx, latent, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, N]
        return DiT::patchify(ctx, latent, p, p, false);                                            // [C·p², h·w, N]
    };
    ggml_tensor*  img  = to_tokens(x);
    // The token count of x by itself; references appended next must not change it.
    const int64_t limg = img->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        img = ggml_concat(ctx->ggml_ctx, img, to_tokens(ref), 1); // [C·p², Limg + Lref, N]
    }
    ggml_tensor* control_tokens = control_latent != nullptr ? to_tokens(control_latent) : nullptr;

    ggml_tensor* out = forward_core(ctx, img, timesteps, context, pe, control_tokens, control_strength);
    // The references sit behind the tokens of x and served as input only, so their outputs are
    // dropped before the image is put together.
    out = ggml_ext_slice(ctx, out, 1, 0, limg, true); // [p²·C_out, Limg, N]
    // Works on the padded grid: a height of 33 with p = 2 makes 17 rows of patches, 34 values
    // high, and the slices after it restore 33.
    out = DiT::unpatchify(ctx, out, (H + pad_h) / p, (W + pad_w) / p, p, p, false); // [W', H', C_out, N]
    out = ggml_ext_slice(ctx, out, 1, 0, H, true);
    out = ggml_ext_slice(ctx, out, 0, 0, W, true); // [W, H, C_out, N]
    return ggml_ext_scale(ctx, out, -1.0f);
}

ggml_tensor* ZImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                                       ggml_tensor* context, ggml_tensor* pe, ggml_tensor* control_tokens, float) {
    auto t_embedder = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"));
    ggml_tensor* t_emb = t_embedder->forward(ctx, timesteps); // [256, N]
    ggml_tensor* txt   = std::static_pointer_cast<UnaryBlock>(blocks.at("cap_embedder.0"))->forward(ctx, context);
    txt = std::static_pointer_cast<UnaryBlock>(blocks.at("cap_embedder.1"))->forward(ctx, txt); // [D, Lt, N]
    ggml_tensor* img = std::static_pointer_cast<UnaryBlock>(blocks.at("x_embedder"))->forward(ctx, img_tokens);
    // [D, Limg, N]
    mark_graph_cut(txt, "z_image.prelude", "txt");
    mark_graph_cut(img, "z_image.prelude", "img");
    mark_graph_cut(t_emb, "z_image.prelude", "t_emb");
    // Remembered before the filler goes on, as the filler cannot be told from real tokens by shape
    // afterwards.
    const int64_t limg = img->ne[1];

    txt = pad_tokens(ctx, txt, params.at("cap_pad_token")); // [D, Lp, N]
    img = pad_tokens(ctx, img, params.at("x_pad_token"));   // [D, Ip, N]
    const int64_t lp = txt->ne[1];
    // Catches a pe built from the unpadded counts. For 40 caption and 100 image tokens it must
    // hold 64 + 128 = 192 positions, not 140.
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    ggml_tensor* pe_txt = ggml_ext_slice(ctx, pe, 3, 0, lp, true);
    ggml_tensor* pe_img = ggml_ext_slice(ctx, pe, 3, lp, pe->ne[3], true);

    // The control branch joins here: its refiner runs on the control tokens
    // first, its hints join the noise refiner and the main layers.
    (void)control_tokens;
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        // The context refiner has no modulation, so it takes null in place of the timestep
        // embedding, and the caption is refined independently of the timestep.
        txt = block("context_refiner." + n)->forward(ctx, txt, pe_txt, nullptr, nullptr);
        mark_graph_cut(txt, "z_image.context_refiner." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = block("noise_refiner." + n)->forward(ctx, img, pe_img, nullptr, t_emb);
        mark_graph_cut(img, "z_image.noise_refiner." + n, "img");
    }
    // The caption goes first to match the order of positions in pe, which the main layers receive
    // whole.
    ggml_tensor* u = ggml_concat(ctx->ggml_ctx, txt, img, 1); // [D, Lp + Ip, N]
    mark_graph_cut(u, "z_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        u = block("layers." + n)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "z_image.layers." + n, "txt_img");
    }
    ggml_tensor* out = std::static_pointer_cast<FinalLayer>(blocks.at("final_layer"))->forward(ctx, u, t_emb);
    // Skips the lp caption positions and stops before the image filler. With lp = 64 and 100 image
    // tokens, positions 64 to 163 are kept out of 192.
    return ggml_ext_slice(ctx, out, 1, lp, lp + limg, true); // [p²·C_out, Limg, N]
}

} // namespace ZImage
