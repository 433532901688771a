// The Qwen-Image 2.1 transformer blocks and forward pass.

#include "model/diffusion/qwen_image/qwen_image_2_1_model.h"

#include <memory>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"

namespace QwenImage {

namespace {

// Appends t and whatever it depends on to the graph now, which fixes its place in the node order
// ahead of nodes added later. Without a graph it does nothing.
void expand(GGMLRunnerContext* ctx, ggml_tensor* t) {
    if (ctx->graph != nullptr) {
        ggml_build_forward_expand(ctx->graph, t);
    }
}

} // namespace

// ---- norms and text projection -----------------------------------------------------------

ggml_tensor* QwenImage21ZeroCenterRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (ctx->weight_adapter) {
        // The adapter patches the stored weight, before the 1 is added. A stored weight of 0
        // therefore means a scale of 1.
        w = ctx->weight_adapter->patch_weight(ctx, w, prefix + "weight");
    }
    ggml_tensor* one_plus_w = ggml_scale_bias(ctx->ggml_ctx, w, 1.0f, 1.0f);
    return ggml_mul(ctx->ggml_ctx, ggml_rms_norm(ctx->ggml_ctx, x, eps), one_plus_w);
}

QwenImage21TextProjection::QwenImage21TextProjection(int64_t context_dim, int64_t hidden_size) {
    blocks["text_norm"] = std::make_shared<QwenImage21ZeroCenterRMSNorm>(context_dim, 1e-6f);
    blocks["in_layer"]  = std::make_shared<Linear>(context_dim, hidden_size, false);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_size, hidden_size, false);
}

ggml_tensor* QwenImage21TextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* text) {
    ggml_tensor* h = unary(*this, ctx, "in_layer", unary(*this, ctx, "text_norm", text)); // [D, L]
    h              = ggml_ext_gelu(ctx, h, false);
    return unary(*this, ctx, "out_layer", h); // [D, L]
}

// ---- attention ---------------------------------------------------------------------------

QwenImage21Attention::QwenImage21Attention(int64_t hidden_size, int64_t head_dim)
    : QwenImageAttention(hidden_size, head_dim, hidden_size / head_dim, 0, 0, false, false, 1e-6f) {
    // The base constructor registers projections and norms for two streams. Here text and image
    // tokens share to_q, to_k and to_v, so the second stream's entries are dropped. Its head count
    // is hidden_size / head_dim in integer division, so hidden_size must be a multiple of
    // head_dim.
    for (const char* name : {"add_q_proj", "add_k_proj", "add_v_proj", "norm_added_q", "norm_added_k", "to_add_out"}) {
        blocks.erase(name);
    }
}

// Modes 0 and 1 compute the whole sequence segment by segment; mode 1 also hands the prefix's keys
// and values to the cache. Mode 2 gets only latent tokens in x and reads the prefix's keys and
// values back from the cache under the same names.
ggml_tensor* QwenImage21Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                           const std::vector<QwenImage21Segment>& segments,
                                           const std::vector<ggml_tensor*>& masks,
                                           const QwenImage21PrefixCache& cache) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t T   = x->ne[1];
    const int64_t D   = dim_head * heads;
    auto project      = [&](const char* proj, const char* norm) {
        ggml_tensor* y = ggml_reshape_4d(g, unary(*this, ctx, proj, x), dim_head, heads, T, 1); // [Hd, H, T, 1]
        return norm != nullptr ? unary(*this, ctx, norm, y) : y;
    };
    // Only q and k are rotated. The rotation also swaps their axes, so tokens lie on axis 1 of q
    // and k but on axis 2 of v; the slices and concatenations below depend on this difference.
    ggml_tensor* q = ggml_ext_rope_apply(ctx, project("to_q", "norm_q"), pe, true); // [Hd, T, H]
    ggml_tensor* k = ggml_ext_rope_apply(ctx, project("to_k", "norm_k"), pe, true); // [Hd, T, H]
    ggml_tensor* v = project("to_v", nullptr);                                       // [Hd, H, T, 1]

    auto attend = [&](ggml_tensor* qq, ggml_tensor* kk, ggml_tensor* vv, ggml_tensor* mask) {
        bool flash_used = false;
        ggml_tensor* o  = ggml_ext_attention_ext(ctx, qq, kk, vv, heads, mask, true, ctx->flash_attn_enabled, 1.0f,
                                                 &flash_used); // [D, Tq, 1]
        // The flag is only ever cleared, never set, so one call without flash attention in any
        // block decides the outcome for the whole pass. The caller has to initialise it.
        if (cache.flash_ok != nullptr && !flash_used) {
            *cache.flash_ok = false;
        }
        return o;
    };

    ggml_tensor* out = nullptr;
    if (cache.mode == 2) {
        ggml_tensor* prefix_k = ctx->get_cached_tensor ? ctx->get_cached_tensor(cache.key + ".k") : nullptr;
        ggml_tensor* prefix_v = ctx->get_cached_tensor ? ctx->get_cached_tensor(cache.key + ".v") : nullptr;
        // There is no fallback to computing the prefix, because x does not contain its tokens in
        // this mode. A reuse run must follow a store run that used the same key and block index.
        GGML_ASSERT(prefix_k != nullptr && prefix_v != nullptr);
        // The store step may have cast to another type, and ggml_concat needs both operands to
        // have the same one.
        if (prefix_k->type != k->type) {
            prefix_k = ggml_cast(g, prefix_k, k->type);
        }
        if (prefix_v->type != v->type) {
            prefix_v = ggml_cast(g, prefix_v, v->type);
        }
        const int64_t P = prefix_k->ne[1];
        // The cached tensors are flat [D, P], so each is reshaped to the axis order it had when
        // stored: tokens before heads for k, heads before tokens for v. Swapping the two would
        // keep the element count but scramble the data. The cached keys were already rotated, so
        // pe covers only the new tokens.
        ggml_tensor* kk = ggml_concat(g, ggml_reshape_4d(g, prefix_k, dim_head, P, heads, 1), k, 1); // [Hd, P+T, H]
        ggml_tensor* vv = ggml_concat(g, ggml_reshape_4d(g, prefix_v, dim_head, heads, P, 1), v, 2); // [Hd, H, P+T]
        // No mask is needed: latent queries may see the full prefix and each other, which is also
        // what the last segment sees in a full run when its mask is null.
        out             = attend(q, kk, vv, nullptr);
    } else {
        if (cache.mode == 1) {
            // Places q and its inputs in the graph before the tensors made for the cache.
            expand(ctx, q);
            const int64_t P = cache.tokens;
            // The copy is needed because a view of the first P tokens of k has a gap after each
            // head, where the remaining T - P tokens lie. [D, P] is merely a container of the
            // right size; for k its rows are not single tokens. The cast comes before the cut mark
            // and the cache call, so both receive the tensor in its final type.
            auto stage      = [&](ggml_tensor* t, const char* name) {
                t = ggml_cont_2d(g, t, D, P); // [D, P]
                if (t->type != cache.type) {
                    t = ggml_cast(g, t, cache.type);
                }
                vx::ggml_graph_cut::mark_graph_cut(t, cache.group, name);
                if (ctx->cache_tensor) {
                    ctx->cache_tensor(cache.key + "." + name, t);
                }
            };
            // The views start at offset 0 and keep the strides of the full tensors, so they select
            // exactly the first P tokens. P must not reach into the latent's tokens, whose keys
            // and values change with each timestep.
            stage(ggml_view_3d(g, k, dim_head, P, heads, k->nb[1], k->nb[2], 0), "k");           // [Hd, P, H]
            stage(ggml_view_4d(g, v, dim_head, heads, P, 1, v->nb[1], v->nb[2], v->nb[3], 0), "v"); // [Hd, H, P]
        }
        // Each segment's queries see the keys from the start of the sequence up to the segment's
        // own end. For segments [0,2), [2,6) and [6,22), the tokens 2..5 attend to 0..5 and never
        // to the last segment. Within a segment all tokens see each other unless its mask forbids
        // it; a missing mask entry counts as null.
        for (size_t i = 0; i < segments.size(); i++) {
            const QwenImage21Segment& s = segments[i];
            ggml_tensor* qs = ggml_ext_slice(ctx, q, 1, s.begin, s.end, true); // [Hd, e-b, H]
            ggml_tensor* ks = ggml_ext_slice(ctx, k, 1, 0, s.end, true);       // [Hd, e, H]
            ggml_tensor* vs = ggml_ext_slice(ctx, v, 2, 0, s.end, true);       // [Hd, H, e, 1]
            ggml_tensor* o  = attend(qs, ks, vs, i < masks.size() ? masks[i] : nullptr); // [D, e-b, 1]
            // Segments are contiguous and in sequence order, so joining the outputs along the
            // token axis restores the order of x, which the residual addition in the block relies
            // on.
            out             = out == nullptr ? o : ggml_concat(g, out, o, 1);
        }
    }
    auto to_out = std::static_pointer_cast<Linear>(blocks.at("to_out.0"));
    to_out->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;
    return to_out->forward(ctx, out); // [D, T, 1]
}

// ---- transformer block -------------------------------------------------------------------

QwenImage21TransformerBlock::QwenImage21TransformerBlock(const QwenImage21Config& c) : gated_mlp(c.gated_mlp) {
    // These norms have no learned scale or bias of their own; modulate() supplies the scale from
    // the timestep.
    blocks["img_norm1"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false, false);
    blocks["img_norm2"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false, false);
    blocks["attn"]      = std::make_shared<QwenImage21Attention>(c.hidden_size, c.head_dim);
    // The gated form produces gate and value in one matrix of twice the width, and the activation
    // in forward() folds them back to mlp_hidden_size. That is why img_mlp.out has the same input
    // width in both forms.
    if (gated_mlp) {
        blocks["img_mlp.gate_up"] = std::make_shared<Linear>(c.hidden_size, 2 * c.mlp_hidden_size, false);
    } else {
        blocks["img_mlp.proj"]       = std::make_shared<Linear>(c.hidden_size, c.mlp_hidden_size, false);
        blocks["img_mlp.gate_layer"] = std::make_shared<Linear>(c.hidden_size, c.mlp_hidden_size, false);
    }
    blocks["img_mlp.out"] = std::make_shared<Linear>(c.mlp_hidden_size, c.hidden_size, false);
}

// Splits x at prefix_tokens, scales each part by its own column and joins them again in the same
// order. With T = 23 and prefix_tokens = 7, tokens 0..6 take column 1 and tokens 7..22 take column
// 0.
ggml_tensor* QwenImage21TransformerBlock::modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod,
                                                   int64_t prefix_tokens, bool gate) {
    ggml_context* g = ctx->ggml_ctx;
    auto f          = [&](int64_t column) {
        ggml_tensor* c = ggml_ext_slice(ctx, mod, 1, column, column + 1, true); // [D, 1]
        // A gate lies between -1 and 1, and a zero input closes it. A scale is 1 + c, so a zero
        // input leaves x unchanged.
        c              = gate ? ggml_tanh(g, c) : ggml_scale_bias(g, c, 1.0f, 1.0f);
        expand(ctx, c);
        return c;
    };
    // Without prefix tokens column 1 is not used, and an empty slice is avoided.
    if (prefix_tokens == 0) {
        return ggml_mul(g, x, f(0)); // [D, T, 1]
    }
    ggml_tensor* latent = ggml_ext_slice(ctx, x, 1, prefix_tokens, x->ne[1], true); // [D, T-p, 1]
    ggml_tensor* prefix = ggml_ext_slice(ctx, x, 1, 0, prefix_tokens, true);        // [D, p, 1]
    // f() adds nodes to the graph, and C++ leaves the evaluation order of function arguments open.
    // Calling it in two separate statements keeps the node order fixed.
    ggml_tensor* f0     = f(0);
    ggml_tensor* f1     = f(1);
    return ggml_concat(g, ggml_mul(g, prefix, f1), ggml_mul(g, latent, f0), 1); // [D, T, 1]
}

ggml_tensor* QwenImage21TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                  const std::vector<ggml_tensor*>& mods, ggml_tensor* pe,
                                                  const QwenImage21Layout& layout,
                                                  const std::vector<ggml_tensor*>& masks,
                                                  const QwenImage21PrefixCache& cache) {
    ggml_context* g   = ctx->ggml_ctx;
    // In reuse mode the layout still describes the whole sequence while x holds the latent alone,
    // so the layout's prefix count must not be applied to x.
    const int64_t p   = cache.mode == 2 ? 0 : layout.prefix_tokens;
    auto attn         = std::static_pointer_cast<QwenImage21Attention>(blocks.at("attn"));
    ggml_tensor* h    = modulate(ctx, unary(*this, ctx, "img_norm1", x), mods[0], p, false);
    ggml_tensor* a    = attn->forward(ctx, h, pe, layout.segments, masks, cache);
    // The gate acts on the attention output before it is added, so a gate of zero passes x through
    // unchanged. The second norm then reads the updated x.
    x                 = ggml_add(g, x, modulate(ctx, a, mods[1], p, true));
    h                 = modulate(ctx, unary(*this, ctx, "img_norm2", x), mods[2], p, false);
    ggml_tensor* m    = nullptr;
    if (gated_mlp) {
        m = ggml_ext_silu_act(ctx, unary(*this, ctx, "img_mlp.gate_up", h), true); // [F, T, 1]
    } else {
        m = ggml_mul(g, ggml_silu(g, unary(*this, ctx, "img_mlp.gate_layer", h)), unary(*this, ctx, "img_mlp.proj", h));
    }
    return ggml_add(g, x, modulate(ctx, unary(*this, ctx, "img_mlp.out", m), mods[3], p, true)); // [D, T, 1]
}

// ---- model -------------------------------------------------------------------------------

QwenImage21Model::QwenImage21Model(QwenImage21Config c) : config(std::move(c)) {
    // The input width of 256 must equal the embedding width requested in forward(). The zeros
    // select an output as wide as hidden_size and no condition projection.
    blocks["time_text_embed.timestep_embedder"] =
        std::make_shared<TimestepEmbedding>(256, config.hidden_size, 0, 0, false);
    blocks["txt_in"]          = std::make_shared<QwenImage21TextProjection>(config.context_dim, config.hidden_size);
    blocks["img_in"]          = std::make_shared<Linear>(config.in_channels, config.hidden_size, false);
    // One projection yields the four factors that all blocks share: two input scales and two
    // output gates.
    blocks["modulation.1"]    = std::make_shared<Linear>(config.hidden_size, 4 * config.hidden_size, false);
    blocks["norm_out.linear"] = std::make_shared<Linear>(config.hidden_size, config.hidden_size, false);
    blocks["norm_out.norm"]   = std::make_shared<LayerNorm>(config.hidden_size, 1e-6f, false, false);
    blocks["proj_out"]        = std::make_shared<Linear>(config.hidden_size, config.out_channels, false);
    for (int32_t i = 0; i < config.layers; i++) {
        // forward() looks the blocks up under these same names, so the two spellings must change
        // together.
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImage21TransformerBlock>(config);
    }
}

// Builds the modulation, joins the token sequence, runs the blocks, then keeps the latent's tokens
// and turns them back into an image. In reuse mode the sequence is the latent alone, and context
// and ref_latents are not read.
ggml_tensor* QwenImage21Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                       ggml_tensor* context, const std::vector<ggml_tensor*>& ref_latents,
                                       ggml_tensor* pe, const QwenImage21Layout& layout,
                                       const std::vector<ggml_tensor*>& masks, const QwenImage21PrefixCache& cache) {
    ggml_context* g   = ctx->ggml_ctx;
    const bool reuse  = cache.mode == 2;
    const int64_t W   = x->ne[0], H = x->ne[1];

    // The current timestep and timestep 0.
    ggml_tensor* t2   = ggml_concat(g, timesteps, ggml_scale(g, timesteps, 0.0f), 0);           // [2]
    // Column 0 belongs to the current timestep and column 1 to timestep 0; modulate() relies on
    // that order. This holds only for a single timestep, since two would put the second one into
    // column 1.
    ggml_tensor* temb = ggml_ext_timestep_embedding(ctx, t2, 256, 10000, 1.0f);                 // [256, 2]
    auto embedder     = std::static_pointer_cast<TimestepEmbedding>(blocks.at("time_text_embed.timestep_embedder"));
    // The activation is applied here once, because both modulation.1 and norm_out.linear take the
    // activated vector.
    ggml_tensor* vec  = ggml_silu(g, embedder->forward(ctx, temb));                             // [D, 2]
    ggml_tensor* mod  = unary(*this, ctx, "modulation.1", vec);                                 // [4D, 2]
    std::vector<ggml_tensor*> mods = ggml_ext_chunk(ctx, mod, 4, 0, true);                      // 4 x [D, 2]

    auto image_tokens = [&](ggml_tensor* latent) {
        return unary(*this, ctx, "img_in", DiT::patchify(ctx, latent, 1, 1, true)); // [D, Wl·Hl, 1]
    };
    ggml_tensor* h = nullptr;
    if (reuse) {
        h = image_tokens(x);
    } else {
        auto txt_in     = std::static_pointer_cast<QwenImage21TextProjection>(blocks.at("txt_in"));
        ggml_tensor* txt = context != nullptr ? txt_in->forward(ctx, ggml_reshape_2d(g, context, context->ne[0],
                                                                                   context->ne[1]))
                                              : nullptr; // [D, L]
        for (const QwenImage21Segment& s : layout.segments) {
            ggml_tensor* piece = nullptr;
            if (s.slot < 0) {
                GGML_ASSERT(txt != nullptr);
                // source_offset counts rows of the full text, placeholders included. The
                // placeholder rows are projected with the rest but never copied, as image tokens
                // take their place.
                piece = ggml_ext_slice(ctx, txt, 1, s.source_offset, s.source_offset + (s.end - s.begin), true);
            } else {
                // The layout gives the noisy latent the slot just past the last reference, so that
                // index selects x. ref_latents must therefore hold exactly as many entries as the
                // layout has references, or a reference's slot would pick x too.
                piece = image_tokens(static_cast<size_t>(s.slot) < ref_latents.size() ? ref_latents[s.slot] : x);
            }
            h = h == nullptr ? piece : ggml_concat(g, h, piece, 1); // [D, tokens so far, 1]
        }
        h = ggml_reshape_3d(g, h, h->ne[0], h->ne[1], 1);
    }
    vx::ggml_graph_cut::mark_graph_cut(h, "qwen_image_2_1.prelude", "joint");

    for (int32_t i = 0; i < config.layers; i++) {
        const std::string path      = "transformer_blocks." + std::to_string(i);
        // Each block gets its own key and group: key "a" becomes "a.0" for the first block, which
        // stores "a.0.k" and "a.0.v". The flash_ok pointer is copied as it is, so all blocks clear
        // the same flag.
        QwenImage21PrefixCache copy = cache;
        copy.key                    = cache.key + "." + std::to_string(i);
        copy.group                  = "qwen_image_2_1." + path;
        auto block = std::static_pointer_cast<QwenImage21TransformerBlock>(blocks.at(path));
        h          = block->forward(ctx, h, mods, pe, layout, masks, copy);
        vx::ggml_graph_cut::mark_graph_cut(h, copy.group, "joint");
    }
    // Only the latent's tokens are decoded. In reuse mode h never contained the prefix, and
    // slicing would cut into the latent.
    if (!reuse) {
        h = ggml_ext_slice(ctx, h, 1, layout.prefix_tokens, h->ne[1], true); // [D, W·H, 1]
    }
    // Takes column 0 alone, because the tokens still present all belong to the current timestep.
    ggml_tensor* s = unary(*this, ctx, "norm_out.linear", ggml_ext_slice(ctx, vec, 1, 0, 1, true)); // [D, 1]
    h = ggml_mul(g, unary(*this, ctx, "norm_out.norm", h), ggml_scale_bias(g, s, 1.0f, 1.0f));
    ggml_tensor* out = unary(*this, ctx, "proj_out", h);         // [C_out, W·H, 1]
    out              = DiT::unpatchify(ctx, out, H, W, 1, 1, true); // [W, H, C_out, 1]
    return out;
}

} // namespace QwenImage
