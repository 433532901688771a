// The Krea2 single-stream transformer.

#include "model/diffusion/krea2/krea2_model.h"

#include <functional>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"
#include "model/diffusion/krea2/krea2_text_fusion.h"

namespace Krea2 {

// ---- timestep path -----------------------------------------------------------------------

KreaTimeMLP::KreaTimeMLP(int64_t time_dim, int64_t features) {
    // The keys are the positions of the layers in the stored sequence; position 1 is the GELU,
    // which has no weights.
    blocks["0"] = std::make_shared<Linear>(time_dim, features, true);
    blocks["2"] = std::make_shared<Linear>(features, features, true);
}

ggml_tensor* KreaTimeMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* e) {
    ggml_tensor* h = unary(*this, ctx, "0", e);             // [F, N]
    return unary(*this, ctx, "2", ggml_ext_gelu(ctx, h, false)); // [F, N]
}

KreaTProj::KreaTProj(int64_t features) {
    // Six parts of F channels each, which every block splits into scale, shift and gate for
    // attention and for the MLP.
    blocks["1"] = std::make_shared<Linear>(features, 6 * features, true);
}

ggml_tensor* KreaTProj::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // The last layer reads t again as its time embedding, so this activation must not change it.
    return unary(*this, ctx, "1", ggml_ext_gelu(ctx, t, false)); // [6F, 1, N]
}

// ---- single-stream block -----------------------------------------------------------------

KreaSingleStreamBlock::KreaSingleStreamBlock(const Krea2Config& c) {
    blocks["mod"]      = std::make_shared<KreaDoubleSharedModulation>(c.features);
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(c.features, c.heads, c.kv_heads, c.eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(c.features, c.mlp_ratio);
}

ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext*, ggml_tensor*) {
    // The one-input interface has no place for a modulation, so a call through it stops the
    // program instead of running the block unconditioned.
    GGML_ABORT("KreaSingleStreamBlock requires conditioning");
}

ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod,
                                            ggml_tensor* pe, ggml_tensor* ref_mod, int64_t ref_start) {
    ggml_context* g   = ctx->ggml_ctx;
    auto          lin = child<KreaDoubleSharedModulation>(*this, "mod");
    // Parts: attention scale, shift, gate; MLP scale, shift, gate.
    const std::vector<ggml_tensor*> m = lin->forward(ctx, mod); // 6 × [F, 1, N]
    const int64_t L     = x->ne[1];
    // Splitting needs a reference modulation and at least one token from ref_start on. With 100
    // text and 1024 image tokens ref_start is 1124; a sequence of that length has no reference
    // tokens and is modulated as a whole.
    const bool    split = ref_mod != nullptr && ref_start >= 0 && ref_start < L;
    // Both modulations receive this block's same learned offset. Without a split r merely repeats
    // m and is not used.
    const std::vector<ggml_tensor*> r = split ? lin->forward(ctx, ref_mod) : m;

    // f(view, part) on the tokens before ref_start with m and on the rest
    // with r, joined again along the token axis.
    auto per_part = [&](ggml_tensor* y, const std::function<ggml_tensor*(ggml_tensor*, const std::vector<ggml_tensor*>&)>& f) {
        if (!split) {
            return f(y, m);
        }
        // All tokens are reference tokens here, and slicing would produce an empty head.
        if (ref_start == 0) {
            return f(y, r);
        }
        ggml_tensor* head = ggml_ext_slice(ctx, y, 1, 0, ref_start, false); // [F, s, N]
        ggml_tensor* tail = ggml_ext_slice(ctx, y, 1, ref_start, L, false); // [F, L - s, N]
        return ggml_concat(g, f(head, m), f(tail, r), 1);                    // [F, L, N]
    };
    auto modulate = [&](int shift, int scale) {
        // shift and scale are copied because they are parameters of the outer lambda and are gone
        // when per_part calls the returned one.
        return [&, shift, scale](ggml_tensor* v, const std::vector<ggml_tensor*>& p) {
            // The shift is passed before the scale, although the parts list holds the scale first.
            return ggml_ext_modulate(ctx, v, p[shift], p[scale]);
        };
    };
    auto gate = [&](int at) {
        return [&, at](ggml_tensor* v, const std::vector<ggml_tensor*>& p) { return ggml_mul(g, v, p[at]); };
    };

    ggml_tensor* u = per_part(unary(*this, ctx, "prenorm", x), modulate(1, 0));                  // [F, L, N]
    // Attention sees the joined sequence with no mask, so text, image and reference tokens all
    // attend to one another; the split concerns modulation alone.
    ggml_tensor* a = child<KreaAttention>(*this, "attn")->forward(ctx, u, pe, nullptr);          // [F, L, N]
    // The gate scales the attention result before it is added. The second half then normalises
    // this updated x, so the two halves cannot be reordered.
    x              = ggml_add(g, x, per_part(a, gate(2)));
    ggml_tensor* v = per_part(unary(*this, ctx, "postnorm", x), modulate(4, 3));
    return ggml_add(g, x, per_part(unary(*this, ctx, "mlp", v), gate(5))); // [F, L, N]
}

// ---- last layer --------------------------------------------------------------------------

KreaLastLayer::KreaLastLayer(const Krea2Config& c) {
    const int64_t p2     = static_cast<int64_t>(c.patch_size) * c.patch_size;
    blocks["norm"]       = std::make_shared<KreaRMSNorm>(c.features, c.eps);
    // One token yields a full patch of every output channel: 16 channels at patch size 2 make 64
    // values.
    blocks["linear"]     = std::make_shared<Linear>(c.features, c.out_channels * p2, true);
    blocks["modulation"] = std::make_shared<KreaFinalModulation>(c.features);
}

ggml_tensor* KreaLastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    const std::vector<ggml_tensor*> m = child<KreaFinalModulation>(*this, "modulation")->forward(ctx, temb);
    // The modulation returns {scale, shift}, hence the swapped indices.
    ggml_tensor* y = ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), m[1], m[0]); // [F, n, N]
    return unary(*this, ctx, "linear", y);                                             // [C_out·P², n, N]
}

// ---- the network -------------------------------------------------------------------------

Krea2Model::Krea2Model(const Krea2Config& c) : config(c) {
    const int64_t p2   = static_cast<int64_t>(c.patch_size) * c.patch_size;
    blocks["first"]     = std::make_shared<Linear>(c.channels * p2, c.features, true);
    blocks["tmlp"]      = std::make_shared<KreaTimeMLP>(c.time_dim, c.features);
    blocks["txtfusion"] = std::make_shared<KreaTextFusionTransformer>(c);
    blocks["txtmlp"]    = std::make_shared<KreaTextMLP>(c);
    blocks["tproj"]     = std::make_shared<KreaTProj>(c.features);
    for (int64_t i = 0; i < c.layers; i++) {
        // The names must agree with those forward looks up and with the "blocks." stem from which
        // the layer count is detected.
        blocks["blocks." + std::to_string(i)] = std::make_shared<KreaSingleStreamBlock>(c);
    }
    blocks["last"] = std::make_shared<KreaLastLayer>(c);
}

ggml_tensor* Krea2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                                 ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                                 bool force_ref_timestep_zero) {
    ggml_context* g = ctx->ggml_ctx;
    // The steps below treat the latent as a single image and carry no batch through the patch
    // tokens.
    GGML_ASSERT(x->ne[3] == 1 && "N == 1");
    const int     P     = config.patch_size;
    const int64_t W     = x->ne[0], H = x->ne[1];
    auto          tokens = [&](ggml_tensor* latent) {
        // The outer remainder turns a full P into 0: with P = 2 a width of 65 is padded by 1 and a
        // width of 64 by nothing.
        const int pad_w = static_cast<int>((P - latent->ne[0] % P) % P);
        const int pad_h = static_cast<int>((P - latent->ne[1] % P) % P);
        latent = ggml_ext_pad(ctx, latent, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W', H', C, 1]
        // The final flag fixes the order of values inside a token and has to match the one given
        // to unpatchify below.
        return DiT::patchify(ctx, latent, P, P, true);                                            // [C·P², n, 1]
    };
    ggml_tensor*  img   = tokens(x);
    // Taken before the references are appended, since it later marks where the image tokens end.
    const int64_t n_img = img->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        // Each reference is padded by itself and may differ in size from x; only its token count
        // changes the sequence.
        img = ggml_concat(g, img, tokens(ref), 1); // [C·P², n_img + n_ref, 1]
    }
    ggml_tensor* h = unary(*this, ctx, "first", img); // [F, n_img + n_ref, 1]

    auto time_path = [&](ggml_tensor* t) {
        ggml_tensor* e    = ggml_ext_timestep_embedding(ctx, t, static_cast<int>(config.time_dim), 10000, 1000.0f);
        ggml_tensor* temb = unary(*this, ctx, "tmlp", e);                                // [F, N]
        // The added axis of length 1 lets one modulation vector broadcast over all tokens.
        return ggml_reshape_3d(g, temb, temb->ne[0], 1, temb->ne[1]);                    // [F, 1, N]
    };
    ggml_tensor* temb    = time_path(timesteps);
    ggml_tensor* mod     = unary(*this, ctx, "tproj", temb); // [6F, 1, N]
    ggml_tensor* ref_mod = nullptr;
    // When this does not apply ref_mod stays null, and the blocks modulate reference tokens like
    // the others.
    if (force_ref_timestep_zero && !ref_latents.empty()) {
        // Multiplying by 0 keeps the shape of the timesteps, and the result passes through the
        // same weights as the real ones. temb is untouched, so the last layer still works at the
        // real timestep.
        ref_mod = unary(*this, ctx, "tproj", time_path(ggml_scale(g, timesteps, 0.0f))); // [6F, 1, N]
    }

    ggml_tensor*  txt = unary(*this, ctx, "txtmlp", unary(*this, ctx, "txtfusion", text)); // [F, T, N]
    const int64_t T   = txt->ne[1];
    // The order is text, image, references, and the rotary table must follow it. With the
    // references at the end, the single index T + n_img separates them in each block.
    ggml_tensor*  seq = ggml_concat(g, txt, h, 1); // [F, T + n_img + n_ref, 1]
    for (int64_t i = 0; i < config.layers; i++) {
        const std::string n = std::to_string(i);
        seq = child<KreaSingleStreamBlock>(*this, "blocks." + n)->forward(ctx, seq, mod, pe, ref_mod, T + n_img);
        vx::ggml_graph_cut::mark_graph_cut(seq, "krea2.blocks." + n, "hidden_states");
    }
    // Text and reference tokens have served as context and are dropped before the output
    // projection.
    ggml_tensor* out = ggml_ext_slice(ctx, seq, 1, T, T + n_img, true);       // [F, n_img, 1]
    out = child<KreaLastLayer>(*this, "last")->forward(ctx, out, temb);       // [C_out·P², n_img, 1]
    // Repeats the rounding done in tokens, so Hp · Wp equals n_img: a height of 65 at P = 2 gives
    // 33 rows.
    const int64_t Hp = (H + (P - H % P) % P) / P, Wp = (W + (P - W % P) % P) / P;
    out = DiT::unpatchify(ctx, out, Hp, Wp, P, P, true); // [W', H', C_out, 1]
    // The padding was added at the end of each axis, so keeping the first H rows and W columns
    // removes it.
    out = ggml_ext_slice(ctx, out, 1, 0, H, true);
    return ggml_ext_slice(ctx, out, 0, 0, W, true); // [W, H, C_out, 1]
}

} // namespace Krea2
