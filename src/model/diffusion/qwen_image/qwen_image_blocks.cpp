// The Qwen-Image transformer blocks.

#include "model/diffusion/qwen_image/qwen_image_blocks.h"

#include <memory>
#include <string>

#include "model/common/block.h"

namespace QwenImage {

namespace {

// The cast is unchecked, so the name must belong to a Linear. An unknown name throws from at().
std::shared_ptr<Linear> linear_child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name));
}

// One modulation per item [D, N] as [D, 1, N], broadcast over the tokens.
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s) {
    // ggml broadcasts along axes of size 1. Without the inserted axis, N would line up with the
    // token axis of [D, L, N] instead of the item axis.
    return ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]);
}

} // namespace

// ---- timestep embedding ------------------------------------------------------------------

TimestepEmbedding::TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim,
                                     int64_t cond_proj_dim, bool sample_proj_bias) {
    // An out_dim of 0 keeps the width of time_embed_dim: arguments (256, D, 0, 0) give 256 -> D ->
    // D. The condition projection maps to in_channels because its result is added to the sample
    // before linear_1.
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, time_embed_dim, sample_proj_bias);
    if (cond_proj_dim > 0) {
        blocks["cond_proj"] = std::make_shared<Linear>(cond_proj_dim, in_channels, false);
    }
    blocks["linear_2"] =
        std::make_shared<Linear>(time_embed_dim, out_dim > 0 ? out_dim : time_embed_dim, sample_proj_bias);
}

ggml_tensor* TimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition) {
    // A condition passed to an embedding built without cond_proj is ignored without an error.
    if (condition != nullptr && blocks.count("cond_proj") != 0) {
        sample = ggml_add(ctx->ggml_ctx, sample, unary(*this, ctx, "cond_proj", condition));
    }
    ggml_tensor* h = ggml_silu(ctx->ggml_ctx, unary(*this, ctx, "linear_1", sample)); // [time_embed_dim, N]
    return unary(*this, ctx, "linear_2", h);                                         // [out_dim, N]
}

QwenTimestepProjEmbeddings::QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond)
    : use_additional_t_cond(use_additional_t_cond) {
    blocks["timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, embedding_dim, 0, 0, true);
    if (use_additional_t_cond) {
        // The table has two rows, so the additional condition must be an index of 0 or 1.
        blocks["addition_t_embedding"] = std::make_shared<Embedding>(2, embedding_dim);
    }
}

ggml_tensor* QwenTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                 ggml_tensor* addition_t_cond) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, timesteps, 256, 10000, 1.0f); // [256, N]
    auto embedder  = std::static_pointer_cast<TimestepEmbedding>(blocks.at("timestep_embedder"));
    ggml_tensor* temb = embedder->forward(ctx, e); // [D, N]
    if (use_additional_t_cond) {
        // An embedding built with the additional condition requires it on each call; one built
        // without it never reads the argument.
        GGML_ASSERT(addition_t_cond != nullptr);
        temb = ggml_add(ctx->ggml_ctx, temb, unary(*this, ctx, "addition_t_embedding", addition_t_cond));
    }
    return temb;
}

// ---- attention ---------------------------------------------------------------------------

QwenImageAttention::QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim,
                                       int64_t out_context_dim, bool bias, bool out_bias, float eps)
    : dim_head(dim_head), heads(heads) {
    // forward() reshapes the projections to dim_head x heads, so a nonzero out_dim has to equal
    // heads * dim_head.
    const int64_t inner = out_dim >= 1 ? out_dim : heads * dim_head;
    // The text projections are sized by query_dim as well, so text tokens must already have the
    // width of the image tokens.
    for (const char* name : {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"}) {
        blocks[name] = std::make_shared<Linear>(query_dim, inner, bias);
    }
    for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        // Queries and keys are normalised per head, after the split into heads, hence the size
        // dim_head.
        blocks[name] = std::make_shared<RMSNorm>(dim_head, eps);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, out_dim >= 1 ? out_dim : query_dim, out_bias, false, false,
                                                  1.0f / 32.0f);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, out_context_dim >= 1 ? out_context_dim : query_dim,
                                                    out_bias, false, false, 1.0f / 32.0f);
}

// Each stream has its own projections, but attention runs once over both together, and this is
// where text and image exchange information. The result is returned image first, although the
// joint sequence has text first.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t li  = img->ne[1], lt = txt->ne[1], N = img->ne[2];
    // Splits a projection into heads: with dim_head 128 and 24 heads, a [3072, L, N] result
    // becomes [128, 24, L, N]. A null norm skips normalisation, as for the values.
    auto heads_of     = [&](const char* proj, const char* norm, ggml_tensor* x, int64_t L) {
        ggml_tensor* y = ggml_reshape_4d(g, unary(*this, ctx, proj, x), dim_head, heads, L, N); // [Hd, H, L, N]
        return norm != nullptr ? unary(*this, ctx, norm, y) : y;
    };
    linear_child(*this, "to_out.0")->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;

    // The joint sequence, text first: [Hd, H, Lt + Li, N].
    ggml_tensor* q = ggml_concat(g, heads_of("add_q_proj", "norm_added_q", txt, lt),
                                 heads_of("to_q", "norm_q", img, li), 2);
    // Text comes first in q, k and v alike. The position table and the split of the output below
    // assume the same order.
    ggml_tensor* k = ggml_concat(g, heads_of("add_k_proj", "norm_added_k", txt, lt),
                                 heads_of("to_k", "norm_k", img, li), 2);
    ggml_tensor* v = ggml_concat(g, heads_of("add_v_proj", nullptr, txt, lt), heads_of("to_v", nullptr, img, li), 2);
    q = ggml_ext_rope_apply(ctx, q, pe, true); // [Hd, Lt + Li, H·N]
    k = ggml_ext_rope_apply(ctx, k, pe, true); // [Hd, Lt + Li, H·N]
    ggml_tensor* o =
        ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f / 128.0f);
    // [H·Hd, Lt + Li, N]
    ggml_tensor* txt_o = ggml_ext_slice(ctx, o, 1, 0, lt, true);      // [H·Hd, Lt, N]
    // The split is at lt, the text length, so the image part starts right after the last text
    // token.
    ggml_tensor* img_o = ggml_ext_slice(ctx, o, 1, lt, lt + li, true); // [H·Hd, Li, N]
    return {unary(*this, ctx, "to_out.0", img_o), unary(*this, ctx, "to_add_out", txt_o)};
}

// ---- transformer block -------------------------------------------------------------------

QwenImageTransformerBlock::QwenImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps,
                                                     bool zero_cond_t)
    : zero_cond_t(zero_cond_t) {
    for (const char* stream : {"img", "txt"}) {
        const std::string s           = stream;
        // Each stream gets six vectors of width dim: shift, scale and gate for attention, then the
        // same three for the feed-forward.
        blocks[s + "_mod.1"]          = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[s + "_norm1"]          = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[s + "_norm2"]          = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[s + "_mlp"]            = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU,
                                                                      true, true);
    }
    blocks["attn"] = std::make_shared<QwenImageAttention>(dim, head_dim, num_heads, 0, 0, true, true, eps);
}

// Returns the six modulation tensors of the image stream. Without an index each is [D, N], one
// value per item, and the caller still has to add the token axis. With an index each is [D, L, N],
// chosen token by token between two timesteps.
std::vector<ggml_tensor*> QwenImageTransformerBlock::get_mod_params_vec(GGMLRunnerContext* ctx,
                                                                        ggml_tensor* mod_params,
                                                                        ggml_tensor* modulate_index) {
    if (modulate_index == nullptr) {
        return ggml_ext_chunk(ctx, mod_params, 6, 0, true); // 6 x [D, N]
    }
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t D   = mod_params->ne[0] / 6;
    const int64_t L   = modulate_index->ne[0];
    const int64_t N   = modulate_index->ne[1];
    // Flattening puts the timestep 0 row right behind the real timestep's row. With D = 2 a row
    // has 12 values, so chunk(1) starts at 2 and chunk(7) at 14, the same parameter one row later.
    // This addressing needs mod_params to have exactly two rows.
    ggml_tensor* flat = ggml_reshape_1d(g, ggml_cont(g, mod_params), ggml_nelements(mod_params)); // [12·D]
    auto chunk        = [&](int64_t k) {
        return ggml_view_3d(g, flat, D, 1, 1, D * flat->nb[0], D * flat->nb[0], k * D * flat->nb[0]); // [D, 1, 1]
    };
    // The index is widened to the full [D, L, N] shape because it serves as an arithmetic weight,
    // and ggml broadcasts only the second operand of a multiplication to the first.
    ggml_tensor* r = ggml_repeat_4d(g, ggml_reshape_3d(g, modulate_index, 1, L, N), D, L, N, 1); // [D, L, N]
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < 6; k++) {
        ggml_tensor* a = chunk(k);     // the real timestep's
        ggml_tensor* b = chunk(k + 6); // timestep 0's
        // a where the index is 0, b where it is 1
        ggml_tensor* m = ggml_sub(g, ggml_repeat(g, a, r), ggml_mul(g, r, a));
        // Computes a - r·a + r·b. With a = 3 and b = 5, a token with r = 0 gets 3 and one with r =
        // 1 gets 3 - 3 + 5 = 5. Values other than 0 and 1 would blend the two timesteps.
        out.push_back(ggml_add(g, m, ggml_mul(g, r, b))); // [D, L, N]
    }
    return out;
}

// Both streams run the same two steps, gated attention and gated feed-forward, each added to its
// input. They meet only in the attention call; the feed-forward parts are independent.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                         ggml_tensor* txt, ggml_tensor* temb,
                                                                         ggml_tensor* pe,
                                                                         ggml_tensor* modulate_index) {
    // The index and the doubled temb belong together: with zero_cond_t, temb carries the real
    // timesteps followed by as many zero ones.
    GGML_ASSERT((modulate_index != nullptr) == zero_cond_t);
    ggml_context* g = ctx->ggml_ctx;

    ggml_tensor* img_mod = unary(*this, ctx, "img_mod.1", ggml_silu(g, temb)); // [6D, N'] (N' = 2N with zero_cond_t)
    std::vector<ggml_tensor*> im = get_mod_params_vec(ctx, img_mod, modulate_index);
    // With an index the tensors already have a token axis, so reshaping them would be wrong.
    if (modulate_index == nullptr) {
        for (ggml_tensor*& m : im) {
            m = per_item(ctx, m); // [D, 1, N]
        }
    }
    // Text is modulated by the real timestep alone, so the second half of temb is dropped: [D, 2]
    // becomes [D, 1].
    ggml_tensor* t_txt = zero_cond_t ? ggml_ext_slice(ctx, temb, 1, 0, temb->ne[1] / 2, true) : temb; // [D, N]
    ggml_tensor* txt_mod = unary(*this, ctx, "txt_mod.1", ggml_silu(g, t_txt));                      // [6D, N]
    std::vector<ggml_tensor*> tm = ggml_ext_chunk(ctx, txt_mod, 6, 0, true);
    for (ggml_tensor*& m : tm) {
        m = per_item(ctx, m); // [D, 1, N]
    }
    // shift1, scale1, gate1, shift2, scale2, gate2
    auto attn = std::static_pointer_cast<QwenImageAttention>(blocks.at("attn"));
    // Both streams are normalised and modulated before attention, since the joint call needs the
    // two inputs at once.
    ggml_tensor* img1 = ggml_ext_modulate(ctx, unary(*this, ctx, "img_norm1", img), im[0], im[1]);
    ggml_tensor* txt1 = ggml_ext_modulate(ctx, unary(*this, ctx, "txt_norm1", txt), tm[0], tm[1]);
    auto [a_img, a_txt] = attn->forward(ctx, img1, txt1, pe);
    // The gate multiplies only the attention output, so a gate of zero leaves the stream as it
    // was.
    img = ggml_add(g, img, ggml_mul(g, a_img, im[2])); // [D, Li, N]
    txt = ggml_add(g, txt, ggml_mul(g, a_txt, tm[2])); // [D, Lt, N]

    auto img_mlp = std::static_pointer_cast<FeedForward>(blocks.at("img_mlp"));
    auto txt_mlp = std::static_pointer_cast<FeedForward>(blocks.at("txt_mlp"));
    // The second norm reads the stream after the attention residual, so the feed-forward already
    // sees what came from the other stream.
    ggml_tensor* img2 = ggml_ext_modulate(ctx, unary(*this, ctx, "img_norm2", img), im[3], im[4]);
    ggml_tensor* txt2 = ggml_ext_modulate(ctx, unary(*this, ctx, "txt_norm2", txt), tm[3], tm[4]);
    img = ggml_add(g, img, ggml_mul(g, img_mlp->forward(ctx, img2), im[5]));
    txt = ggml_add(g, txt, ggml_mul(g, txt_mlp->forward(ctx, txt2), tm[5]));
    return {img, txt};
}

// ---- output norm -------------------------------------------------------------------------

AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_dim,
                                               bool elementwise_affine, float eps, bool bias) {
    blocks["norm"]   = std::make_shared<LayerNorm>(conditioning_dim, eps, elementwise_affine, bias);
    // Twice embedding_dim, because one projection yields both the scale and the shift.
    blocks["linear"] = std::make_shared<Linear>(conditioning_dim, 2 * embedding_dim, bias);
}

ggml_tensor* AdaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_tensor* e = unary(*this, ctx, "linear", ggml_silu(ctx->ggml_ctx, emb)); // [2D, N]
    std::vector<ggml_tensor*> halves = ggml_ext_chunk(ctx, e, 2, 0, true);       // scale, shift
    // The projection holds the scale first, but ggml_ext_modulate takes the shift first, so the
    // halves are passed in swapped order. The transformer blocks store the shift first and need no
    // swap.
    return ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), per_item(ctx, halves[1]),
                             per_item(ctx, halves[0])); // [D, L, N]
}

} // namespace QwenImage
