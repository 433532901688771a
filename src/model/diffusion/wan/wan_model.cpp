// The Wan transformer network.

#include "model/diffusion/wan/wan_model.h"

#include <tuple>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_mlp_proj.h"
#include "model/diffusion/wan/wan_audio.h"

namespace WAN {

using vx::ggml_graph_cut::mark_graph_cut;

namespace {

// Image tokens projected by "img_emb"; 1280 is the CLIP vision width.
constexpr int64_t kImageEmbedDim = 1280;

// Hidden-state planes of the speech encoder the audio encoder weighs (the
// 24 layer inputs and the final output of the large encoder).
constexpr int kSpeechPlanes = 25;

} // namespace

// Expects a config that apply_model_size has already sized, since the widths here are used as
// given. The parameter has been moved from, so the body reads the member `config`. The keys of
// `blocks` follow the checkpoint's naming, as in "blocks.<i>", and the forward pass looks blocks
// up by the same strings, so a renamed key must change in both places.
Wan::Wan(WanConfig c) : config(std::move(c)) {
    const auto [pt, ph, pw] = config.patch_size;
    // Kernel and stride are both the patch size, so patches do not overlap and each becomes one
    // token. With {1, 2, 2} a token covers one frame and a 2 x 2 square.
    blocks["patch_embedding"] =
        std::make_shared<Conv3d>(config.in_dim, config.dim, std::make_tuple(pt, ph, pw), std::make_tuple(pt, ph, pw));
    blocks["text_embedding.0"]  = std::make_shared<Linear>(config.text_dim, config.dim);
    blocks["text_embedding.2"]  = std::make_shared<Linear>(config.dim, config.dim);
    blocks["time_embedding.0"]  = std::make_shared<Linear>(config.freq_dim, config.dim);
    blocks["time_embedding.2"]  = std::make_shared<Linear>(config.dim, config.dim);
    // Six modulation vectors of width dim for each timestep, shared by all blocks; forward_orig
    // reshapes them to [dim, 6, n_t].
    blocks["time_projection.1"] = std::make_shared<Linear>(config.dim, config.dim * 6);
    // Speech models also get text-only cross-attention in the main blocks, because forward_orig
    // puts image tokens into the context only for "i2v".
    const bool t2v_cross_attn   = config.model_type != "i2v";
    for (int32_t i = 0; i < config.num_layers; i++) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<WanAttentionBlock>(config.dim, config.ffn_dim, config.num_heads, t2v_cross_attn,
                                                config.qk_norm, config.cross_attn_norm, config.eps);
    }
    blocks["head"] = std::make_shared<Head>(config.dim, config.out_dim, config.patch_size, config.eps);
    if (config.model_type == "i2v") {
        blocks["img_emb"] = std::make_shared<MLPProj>(kImageEmbedDim, config.dim, config.flf_pos_embed_tokens);
    }
    if (config.vace_layers > 0) {
        // Control blocks use the text-only cross-attention only for text models.
        const bool vace_t2v = config.model_type == "t2v";
        for (int32_t n = 0; n < config.vace_layers; n++) {
            // The index is passed on as block_id, so only the first control block gets the
            // projection that folds in the latent's tokens.
            blocks["vace_blocks." + std::to_string(n)] =
                std::make_shared<VaceWanAttentionBlock>(vace_t2v, config.dim, config.ffn_dim, config.num_heads,
                                                        config.qk_norm, config.cross_attn_norm, config.eps, n);
        }
        blocks["vace_patch_embedding"] = std::make_shared<Conv3d>(
            config.vace_in_channels, config.dim, std::make_tuple(pt, ph, pw), std::make_tuple(pt, ph, pw));
    }
    // Also runs without control blocks, giving an empty map. An impossible ratio of block counts
    // throws out of the constructor.
    config.vace_layer_map = vace_schedule(config.num_layers, config.vace_layers);
    if (config.model_type == "s2v") {
        blocks["casual_audio_encoder"] = std::make_shared<WanCausalAudioEncoder>(
            config.audio_feature_dim, config.dim, config.audio_tokens_per_frame, kSpeechPlanes);
        blocks["audio_injector"] =
            std::make_shared<WanAudioInjector>(config.dim, config.num_heads,
                                               static_cast<int>(config.audio_injection_layers.size()),
                                               config.qk_norm, config.eps);
    }
    // Inverts the list so that the block loop can look up an injector by main-block index. An
    // empty list leaves the map empty and nothing is injected.
    for (size_t i = 0; i < config.audio_injection_layers.size(); i++) {
        config.audio_injection_map[config.audio_injection_layers[i]] = static_cast<int32_t>(i);
    }
}

void Wan::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (config.model_type == "s2v") {
        // The type is fixed at F32 whatever the checkpoint stores; forward_orig views single rows
        // of this table and adds them straight to the tokens.
        params["trainable_cond_mask.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.dim, 3);
    }
}

// Flattens the grid with width running fastest, then height, then frames. On a grid of 4 rows and
// 5 columns, frame 1, row 2, column 3 becomes token (1·4 + 2)·5 + 3 = 33. Per-frame modulation and
// unpatchify both rely on this order. The trailing 1 fixes the batch at one.
ggml_tensor* Wan::patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* latent, const std::string& embedding) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* x  = unary(*this, ctx, embedding, latent); // [w, h, t, dim]
    x = ggml_reshape_3d(g, x, x->ne[0] * x->ne[1] * x->ne[2], x->ne[3], 1);
    // The permute only swaps strides, so the copy is what makes each token's channels contiguous.
    return ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 1, 0, 2, 3)); // [dim, t·h·w, 1]
}

// Inverse of the patch layout. ggml tensors have at most four dimensions, so the patch axes are
// moved into place in three rounds of reshape and permute. Each permute is followed by ggml_cont,
// because a reshape needs contiguous data. x must hold exactly t·h·w tokens per batch item.
ggml_tensor* Wan::unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w) {
    ggml_context* g         = ctx->ggml_ctx;
    const auto [pt, ph, pw] = config.patch_size;
    const int64_t P         = static_cast<int64_t>(pt) * ph * pw;
    // With patch {1, 2, 2}, P is 4, so a head output of 64 channels gives C = 16. The assertion
    // below rejects a width that P does not divide.
    const int64_t C         = x->ne[0] / P;
    const int64_t N         = x->ne[2];
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    // Channel (it·ph + ih)·pw + iw)·C + c of token (ti·h + hi)·w + wi.
    x = ggml_reshape_4d(g, x, C, pw, static_cast<int64_t>(ph) * pt, t * h * w * N);
    x = ggml_cont(g, ggml_permute(g, x, 3, 0, 1, 2)); // [pw, ph·pt, t·h·w·N, C]
    x = ggml_reshape_4d(g, x, pw, static_cast<int64_t>(ph) * pt, w, t * h * N * C);
    // Places the columns inside a patch next to the token columns, so pw and w can merge into one
    // pixel row.
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)); // [pw, w, ph·pt, t·h·N·C]
    // Within ph·pt the patch row runs faster than the patch frame, so ph can join the pixel row
    // while pt is split off. The next permute then moves h ahead of pt, which completes the height
    // and leaves pt beside t.
    x = ggml_reshape_4d(g, x, pw * w * ph, pt, h, t * N * C);
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)); // [pw·w·ph, h, pt, t·N·C]
    return ggml_reshape_4d(g, x, w * pw, h * ph, t * pt, C * N);
}

// Expects latents already padded to whole patches, as forward does, and returns the head's output
// for all tokens. With a speech reference that includes the reference tokens at the end, which the
// caller must drop before unpatchify.
ggml_tensor* Wan::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context,
                               float vace_strength, int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent) {
    GGML_ASSERT(N == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = x->ne[2] / config.patch_size[0]; // latent frames

    // Speech: per frame a few audio tokens and one global vector.
    ggml_tensor* audio_local  = nullptr;
    ggml_tensor* audio_global = nullptr;
    if (config.model_type == "s2v" && audio_embed != nullptr) {
        // The driving audio must have four steps per latent frame, for example 80 for 20 frames;
        // the encoder's result is then checked to have one entry per frame.
        GGML_ASSERT(audio_embed->ne[1] == T * 4);
        auto encoder = std::static_pointer_cast<WanCausalAudioEncoder>(blocks["casual_audio_encoder"]);
        std::tie(audio_local, audio_global) = encoder->forward(ctx, audio_embed);
        GGML_ASSERT(audio_local->ne[2] == T);
    }

    x = patch_tokens(ctx, x); // [dim, L, 1]
    // Taken before any reference tokens are appended, so the audio injector is told the length of
    // the video part alone.
    const int64_t n_video = x->ne[1];

    // The control chain starts from the control latent's tokens, on the latent's grid.
    ggml_tensor* c = nullptr;
    if (config.vace_layers > 0 && vace_context != nullptr) {
        c = patch_tokens(ctx, vace_context, "vace_patch_embedding"); // [dim, L, 1]
    }

    if (config.model_type == "s2v") {
        ggml_tensor* mask = params["trainable_cond_mask.weight"]; // [dim, 3]
        // Row 0 of the table marks video tokens and row 1, at offset nb[1], marks reference
        // tokens. Each view is [dim, 1, 1] and broadcasts over the tokens.
        ggml_tensor* row0 = ggml_view_3d(g, mask, config.dim, 1, 1, mask->nb[1], mask->nb[1], 0);
        x                 = ggml_add(g, x, row0);
        if (ref_latent != nullptr) {
            // The runner gave one timestep per video frame; the reference
            // frames are clean (timestep 0).
            ggml_tensor* ref  = patch_tokens(ctx, ref_latent);
            ggml_tensor* row1 = ggml_view_3d(g, mask, config.dim, 1, 1, mask->nb[1], mask->nb[1], mask->nb[1]);
            x         = ggml_concat(g, x, ggml_add(g, ref, row1), 1); // [dim, L + Lref, 1]
            // Tokens and timesteps must grow together: 20 video frames and 1 reference frame need
            // 21 timesteps, as modulation gives each one L / n_t consecutive tokens. The reference
            // must therefore have as many tokens per frame as the video.
            timesteps = ggml_ext_pad(ctx, timesteps, static_cast<int>(ref_latent->ne[2]), 0);
        }
    }

    // [freq_dim, n_t] -> [dim, n_t]
    ggml_tensor* s = ggml_ext_timestep_embedding(ctx, timesteps, static_cast<int>(config.freq_dim), 10000, 1.0f);
    ggml_tensor* e = unary(*this, ctx, "time_embedding.0", s);
    e              = unary(*this, ctx, "time_embedding.2", ggml_silu_inplace(g, e));
    const int64_t n_t = e->ne[1];
    // Not the in-place variant, unlike the line above: `e` is read again by the head at the end,
    // so its values must survive.
    ggml_tensor* e0   = unary(*this, ctx, "time_projection.1", ggml_silu(g, e)); // [6·dim, n_t]
    e0                = ggml_reshape_4d(g, e0, config.dim, 6, n_t, 1);

    context = unary(*this, ctx, "text_embedding.0", context);
    context = unary(*this, ctx, "text_embedding.2", ggml_ext_gelu(ctx, context, false)); // [dim, Lt, 1]

    int64_t image_tokens = 0;
    if (clip_fea != nullptr) {
        image_tokens = clip_fea->ne[1];
        if (config.model_type == "i2v") {
            auto img_emb = std::static_pointer_cast<MLPProj>(blocks["img_emb"]);
            // Image tokens go first, because the image-and-text cross-attention takes the first
            // image_tokens entries of the context as the image part.
            context      = ggml_concat(g, img_emb->forward(ctx, clip_fea), context, 1); // [dim, Li + Lt, 1]
        }
    }

    // Keeps the tokens as they were before the first main block, for the control blocks. The loop
    // rebinds x to new tensors, so x0 stays valid as long as nothing writes to x in place.
    ggml_tensor* x0 = x;
    mark_graph_cut(x, "wan.prelude", "x");
    if (c != nullptr) {
        mark_graph_cut(c, "wan.prelude", "c");
    }
    for (int32_t i = 0; i < config.num_layers; i++) {
        auto block = std::static_pointer_cast<WanAttentionBlock>(blocks["blocks." + std::to_string(i)]);
        x          = block->forward(ctx, x, e0, pe, context, image_tokens);
        // Each control block depends only on the control state before it and
        // on x0, so running it here equals running the whole chain first.
        const auto vace = config.vace_layer_map.find(i);
        if (c != nullptr && vace != config.vace_layer_map.end()) {
            auto vace_block = std::static_pointer_cast<VaceWanAttentionBlock>(
                blocks["vace_blocks." + std::to_string(vace->second)]);
            ggml_tensor* hint = nullptr;
            // Replaces c with the new control state for the next control block, while the hint
            // goes only to the main chain. A strength of 0 cancels the hint's effect, but the
            // control block is still part of the graph.
            std::tie(hint, c) = vace_block->forward(ctx, c, x0, e0, pe, context, image_tokens);
            x                 = ggml_add(g, x, ggml_ext_scale(ctx, hint, vace_strength));
        }
        // Speech comes after the control hint, so the injector sees x with the hint already added.
        const auto injection = config.audio_injection_map.find(i);
        if (audio_local != nullptr && injection != config.audio_injection_map.end()) {
            auto injector = std::static_pointer_cast<WanAudioInjector>(blocks["audio_injector"]);
            x = injector->forward(ctx, x, n_video, T, injection->second, audio_local, audio_global);
        }
        mark_graph_cut(x, "wan.blocks." + std::to_string(i), "x");
        if (c != nullptr) {
            mark_graph_cut(c, "wan.blocks." + std::to_string(i), "c");
        }
    }
    // The head takes the unprojected embedding `e`, [dim, n_t], and not the six-part e0 used by
    // the blocks.
    return std::static_pointer_cast<Head>(blocks["head"])->forward(ctx, x, e);
}

ggml_tensor* Wan::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                          ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                          int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent) {
    GGML_ASSERT(N == 1);
    const auto [pt, ph, pw] = config.patch_size;
    const int64_t W0 = x->ne[0], H0 = x->ne[1], T0 = x->ne[2];
    // Token counts of the padded latent. For patch sizes 1 and 2 this rounds up: a height of 45
    // gives (45 + 1) / 2 = 23 rows, matching the padded 46 / 2.
    const int64_t t = (T0 + pt / 2) / pt, h = (H0 + ph / 2) / ph, w = (W0 + pw / 2) / pw;

    // The outer remainder turns a full patch of padding into none: width 45 gets (2 - 1) % 2 = 1
    // column, width 44 gets (2 - 0) % 2 = 0.
    x = ggml_ext_pad(ctx, x, static_cast<int>((pw - W0 % pw) % pw), static_cast<int>((ph - H0 % ph) % ph),
                     static_cast<int>((pt - T0 % pt) % pt), 0, ctx->circular_x, ctx->circular_y);
    // Uses the latent's padding amounts, so the control latent must have the same width, height
    // and frame count for the two token grids to match.
    if (vace_context != nullptr) {
        vace_context = ggml_ext_pad(ctx, vace_context, static_cast<int>((pw - W0 % pw) % pw),
                                    static_cast<int>((ph - H0 % ph) % ph), static_cast<int>((pt - T0 % pt) % pt), 0,
                                    ctx->circular_x, ctx->circular_y);
    }
    ggml_tensor* out = forward_orig(ctx, x, timesteps, context, pe, clip_fea, vace_context, vace_strength, N,
                                    audio_embed, config.model_type == "s2v" ? ref_latent : nullptr);
    if (config.model_type == "s2v" && ref_latent != nullptr) {
        // Reference tokens were appended after the video tokens, so the first t·h·w are the ones
        // to keep; unpatchify's reshapes fail with any other count.
        out = ggml_ext_slice(ctx, out, 1, 0, t * h * w, true); // the video tokens
    }
    out = unpatchify(ctx, out, t, h, w); // [w·pw, h·ph, t·pt, out_dim]
    // Cuts the padding off again, so the result has the caller's sizes: a height of 45 was
    // processed as 46 and comes back as 45.
    out = ggml_ext_slice(ctx, out, 2, 0, T0, true);
    out = ggml_ext_slice(ctx, out, 1, 0, H0, true);
    out = ggml_ext_slice(ctx, out, 0, 0, W0, true);
    return out; // [W, H, T, out_dim]
}

} // namespace WAN
