// The Boogu Image transformer blocks.

#include "model/diffusion/boogu_image/boogu_image_blocks.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/qwen_image/qwen_image_blocks.h"

namespace BooguImage {

namespace {

// Builds the graph pieces of the Boogu Image transformer: embeddings, modulated norms, attention,
// feed-forward, the two stream block types and the output layer. Constructors register weights by
// name, and forward methods look the children up by those same names and add operations to a
// graph, so nothing is calculated at that point. The time vector drives the modulated norms, whose
// chunks scale or shift branch inputs and gate branch outputs. Attention goes through one shared
// helper, which expects children called "norm_q" and "norm_k" in the calling block.
constexpr uint32_t kPrecF32 = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;

// The name must be registered as a Linear: at() throws on a missing key, but the static cast does
// not check the type.
std::shared_ptr<Linear> linear_child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name));
}

// A chunk [D, N] broadcast over the tokens: [D, 1, N].
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* s) {
    return ggml_reshape_3d(ctx->ggml_ctx, s, s->ne[0], 1, s->ne[1]);
}

// tanh keeps each gate between -1 and 1. A zero chunk gives a zero gate, which removes the branch
// from the residual sum.
ggml_tensor* gate(GGMLRunnerContext* ctx, ggml_tensor* g) {
    return ggml_tanh(ctx->ggml_ctx, per_item(ctx, g));
}

// Heads q [d, H, L, N], k and v [d, K, L, N] after the norms: rotary, attention -> [H·d, L, N].
ggml_tensor* rotary_attention(GGMLRunnerContext* ctx, GGMLBlock& block, ggml_tensor* q, ggml_tensor* k,
                              ggml_tensor* v, ggml_tensor* pe, ggml_tensor* mask) {
    // The head count is taken before the rotation, which folds the head axis into the batch axis:
    // [d, H, L, N] becomes [d, L, H·N].
    const int64_t heads = q->ne[1];
    q                   = unary(block, ctx, "norm_q", q);
    k                   = unary(block, ctx, "norm_k", k);
    // Queries and keys are normalised and then rotated by the same table, so both need one table
    // row per token. Values get neither step.
    q                   = ggml_ext_rope_apply(ctx, q, pe, true); // [d, L, H·N]
    k                   = ggml_ext_rope_apply(ctx, k, pe, true); // [d, L, K·N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f); // [H·d, L, N]
}

} // namespace

// ---- time and caption embedding ----------------------------------------------------------

LuminaCombinedTimestepCaptionEmbedding::LuminaCombinedTimestepCaptionEmbedding(int64_t hidden_size,
                                                                               int64_t cap_feat_dim,
                                                                               int64_t frequency_dim, float eps,
                                                                               float t_scale)
    : frequency_dim(frequency_dim), t_scale(t_scale) {
    // The time vector is capped at 1024 wide: hidden_size 2520 gives 1024, while 512 stays 512.
    // The transformer blocks size their modulation inputs with the same minimum, so the two must
    // change together.
    blocks["timestep_embedder"] =
        std::make_shared<QwenImage::TimestepEmbedding>(frequency_dim, std::min<int64_t>(hidden_size, 1024), 0, 0, true);
    blocks["caption_embedder.0"] = std::make_shared<RMSNorm>(cap_feat_dim, eps);
    blocks["caption_embedder.1"] = std::make_shared<Linear>(cap_feat_dim, hidden_size, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LuminaCombinedTimestepCaptionEmbedding::forward(GGMLRunnerContext* ctx,
                                                                                      ggml_tensor* t,
                                                                                      ggml_tensor* caption) {
    // t_scale is applied inside the sinusoid, so callers pass t unscaled.
    ggml_tensor* s = ggml_ext_timestep_embedding(ctx, t, static_cast<int>(frequency_dim), 10000, t_scale); // [256, N]
    ggml_tensor* temb = child<QwenImage::TimestepEmbedding>(*this, "timestep_embedder")->forward(ctx, s);   // [A, N]
    // The norm works at the caption's own width, before the projection to the hidden size.
    ggml_tensor* cap  = unary(*this, ctx, "caption_embedder.0", caption);
    cap               = unary(*this, ctx, "caption_embedder.1", cap); // [D, Lt, N]
    return {temb, cap};
}

// ---- modulated norm ----------------------------------------------------------------------

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, int64_t adaln_dim, float eps) {
    // One projection yields four vectors of width dim, so its output size and the split in forward
    // must agree.
    blocks["linear"] = std::make_shared<Linear>(adaln_dim, 4 * dim, true);
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, eps);
}

// The first chunk is used up here as the scale, and the other three go back to the caller, which
// decides what each one does. If "linear" yields zeros, x is simply normalised and the three
// chunks are zero.
NormZeroOut LuminaRMSNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* m = unary(*this, ctx, "linear", ggml_silu(ctx->ggml_ctx, c)); // [4·D, N]
    // The split runs along the width: with D = 8, the 32 values of an item become four vectors of
    // 8.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(ctx, m, 4, 0, true);    // [D, N] x 4
    ggml_tensor* y = ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), nullptr, per_item(ctx, chunks[0]));
    return {y, chunks[1], chunks[2], chunks[3]};
}

// ---- attention ---------------------------------------------------------------------------

Attention::Attention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    // Key and value widths follow num_kv_heads. With head_dim 64, 8 query heads and 2 key/value
    // heads, queries are 512 wide and keys 128, and each key/value head serves 4 query heads.
    blocks["to_q"]     = std::make_shared<Linear>(dim, num_heads * head_dim, false);
    blocks["to_k"]     = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    blocks["to_v"]     = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    // The norms are head_dim wide because they act on each head after the reshape, not on the full
    // projection.
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(num_heads * head_dim, dim, false);
}

// Queries come from x, keys and values from y. The callers here pass the same tensor for both,
// which also satisfies the single rotary table shared by the two.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* pe,
                                ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // The precision flag is set before the projection is used at the end, so that the operation
    // built there can take it into account.
    linear_child(*this, "to_out.0")->force_prec_f32_backends = kPrecF32;
    const int64_t L = x->ne[1], Ly = y->ne[1], N = x->ne[2];
    ggml_tensor* q = ggml_reshape_4d(g, unary(*this, ctx, "to_q", x), head_dim, num_heads, L, N);     // [d, H, L, N]
    ggml_tensor* k = ggml_reshape_4d(g, unary(*this, ctx, "to_k", y), head_dim, num_kv_heads, Ly, N); // [d, K, Ly, N]
    ggml_tensor* v = ggml_reshape_4d(g, unary(*this, ctx, "to_v", y), head_dim, num_kv_heads, Ly, N); // [d, K, Ly, N]
    ggml_tensor* a = rotary_attention(ctx, *this, q, k, v, pe, mask); // [H·d, L, N]
    return unary(*this, ctx, "to_out.0", a);                          // [D, L, N]
}

// ---- feed-forward ------------------------------------------------------------------------

LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t inner, int64_t multiple_of) {
    // Integer division rounds up to the next multiple: inner 1000 with multiple_of 256 gives 1255
    // / 256 = 4, so F = 1024. An exact multiple such as 1024 is unchanged.
    const int64_t F   = (inner + multiple_of - 1) / multiple_of * multiple_of;
    blocks["linear_1"] = std::make_shared<Linear>(dim, F, false);
    blocks["linear_2"] = std::make_shared<Linear>(F, dim, false);
    blocks["linear_3"] = std::make_shared<Linear>(dim, F, false);
}

ggml_tensor* LuminaFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    linear_child(*this, "linear_2")->force_prec_f32_backends = kPrecF32;
    ggml_tensor* gate_in = unary(*this, ctx, "linear_1", x); // [F, L, N]
    ggml_tensor* up      = unary(*this, ctx, "linear_3", x); // [F, L, N]
    // Operand order matters: the first argument goes through SiLU, the second only multiplies it.
    return unary(*this, ctx, "linear_2", ggml_swiglu_split(ctx->ggml_ctx, gate_in, up)); // [D, L, N]
}

// ---- single-stream block -----------------------------------------------------------------

BooguImageTransformerBlock::BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                       int64_t multiple_of, float eps, bool modulation)
    : modulation(modulation) {
    // The head width is an integer quotient. dim should divide by num_heads, otherwise the
    // attention runs narrower than the stream: 100 over 3 heads gives 33 per head and 99 in all.
    blocks["attn"]         = std::make_shared<Attention>(dim, dim / num_heads, num_heads, num_kv_heads, 1e-5f);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    if (modulation) {
        // "norm1" has a different type in each mode, and forward picks its cast by the modulation
        // flag. The flag must therefore keep its constructor value for the life of the block.
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, std::min<int64_t>(dim, 1024), eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char* name : {"ffn_norm1", "norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Runs attention and then feed-forward, each added to the stream; the feed-forward reads the
// stream already updated by attention. When the three returned chunks are zero, both gates vanish
// and a modulated block returns x unchanged.
ggml_tensor* BooguImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 ggml_tensor* c, ggml_tensor* mask) {
    ggml_context* g    = ctx->ggml_ctx;
    auto          attn = child<Attention>(*this, "attn");
    auto          ffn  = child<LuminaFeedForward>(*this, "feed_forward");
    if (modulation) {
        // A modulated block cannot run without the time vector; a plain one never reads c, so null
        // is fine there.
        GGML_ASSERT(c != nullptr);
        NormZeroOut  n = child<LuminaRMSNormZero>(*this, "norm1")->forward(ctx, x, c);
        ggml_tensor* a = attn->forward(ctx, n.x, n.x, pe, mask);
        // The output is normalised before the gate. Gating first would let the RMS norm cancel
        // much of the gate's scale.
        x              = ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "norm2", a), gate(ctx, n.c1)));
        // The second chunk scales the normalised input by 1 + c2, with no shift.
        ggml_tensor* f = ggml_ext_modulate(ctx, unary(*this, ctx, "ffn_norm1", x), nullptr, per_item(ctx, n.c2));
        f              = ffn->forward(ctx, f);
        return ggml_add(g, x, ggml_mul(g, unary(*this, ctx, "ffn_norm2", f), gate(ctx, n.c3))); // [D, L, N]
    }
    // The plain path has the same order of norms and additions, without scales or gates.
    ggml_tensor* n = unary(*this, ctx, "norm1", x);
    x              = ggml_add(g, x, unary(*this, ctx, "norm2", attn->forward(ctx, n, n, pe, mask)));
    ggml_tensor* f = ffn->forward(ctx, unary(*this, ctx, "ffn_norm1", x));
    return ggml_add(g, x, unary(*this, ctx, "ffn_norm2", f)); // [D, L, N]
}

// ---- joint attention ---------------------------------------------------------------------

BooguImageJointAttention::BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads,
                                                   int64_t num_kv_heads)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    // The head norms and "to_out.0" serve both streams, while the projections into and out of
    // attention exist once per stream.
    const int64_t q_width = num_heads * head_dim, kv_width = num_kv_heads * head_dim;
    blocks["norm_q"]                  = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    blocks["norm_k"]                  = std::make_shared<RMSNorm>(head_dim, 1e-5f);
    blocks["to_out.0"]                = std::make_shared<Linear>(q_width, dim, false);
    blocks["processor.img_to_q"]      = std::make_shared<Linear>(dim, q_width, false);
    blocks["processor.img_to_k"]      = std::make_shared<Linear>(dim, kv_width, false);
    blocks["processor.img_to_v"]      = std::make_shared<Linear>(dim, kv_width, false);
    blocks["processor.instruct_to_q"] = std::make_shared<Linear>(dim, q_width, false);
    blocks["processor.instruct_to_k"] = std::make_shared<Linear>(dim, kv_width, false);
    blocks["processor.instruct_to_v"] = std::make_shared<Linear>(dim, kv_width, false);
    blocks["processor.instruct_out"]  = std::make_shared<Linear>(q_width, dim, false);
    blocks["processor.img_out"]       = std::make_shared<Linear>(q_width, dim, false);
}

// Both streams attend to each other in one sequence. The result stays joined, so the caller has to
// cut it at the text length.
ggml_tensor* BooguImageJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                               ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    linear_child(*this, "to_out.0")->force_prec_f32_backends = kPrecF32;
    const int64_t Lm = img->ne[1], Lt = txt->ne[1], N = img->ne[2];
    auto heads = [&](const char* name, ggml_tensor* x, int64_t count, int64_t L) {
        return ggml_reshape_4d(g, unary(*this, ctx, name, x), head_dim, count, L, N);
    };
    // Text comes first on the token axis, matching the position ids, which list text before
    // images. Swapping the streams would rotate tokens with the wrong rows. With Lt = 20 and Lm =
    // 100, rows 0 to 19 are text and 20 to 119 image.
    ggml_tensor* q = ggml_concat(g, heads("processor.instruct_to_q", txt, num_heads, Lt),
                                 heads("processor.img_to_q", img, num_heads, Lm), 2); // [d, H, Lt + Lm, N]
    ggml_tensor* k = ggml_concat(g, heads("processor.instruct_to_k", txt, num_kv_heads, Lt),
                                 heads("processor.img_to_k", img, num_kv_heads, Lm), 2); // [d, K, Lt + Lm, N]
    ggml_tensor* v = ggml_concat(g, heads("processor.instruct_to_v", txt, num_kv_heads, Lt),
                                 heads("processor.img_to_v", img, num_kv_heads, Lm), 2); // [d, K, Lt + Lm, N]
    ggml_tensor* a   = rotary_attention(ctx, *this, q, k, v, pe, mask); // [H·d, Lt + Lm, N]
    ggml_tensor* a_t = ggml_ext_slice(ctx, a, 1, 0, Lt, true);
    ggml_tensor* a_i = ggml_ext_slice(ctx, a, 1, Lt, Lt + Lm, true);
    // After attention the tokens are on axis 1, not axis 2 as in the head layout, so the parts are
    // cut and rejoined there.
    ggml_tensor* o   = ggml_concat(g, unary(*this, ctx, "processor.instruct_out", a_t),
                                   unary(*this, ctx, "processor.img_out", a_i), 1); // [D, Lt + Lm, N]
    return unary(*this, ctx, "to_out.0", o);
}

// ---- double-stream block -----------------------------------------------------------------

BooguImageDoubleStreamBlock::BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                         int64_t multiple_of, float eps) {
    // This must equal the width of the time embedding, which uses the same cap.
    const int64_t adaln = std::min<int64_t>(dim, 1024);
    blocks["img_instruct_attn"] =
        std::make_shared<BooguImageJointAttention>(dim, dim / num_heads, num_heads, num_kv_heads);
    blocks["img_self_attn"] = std::make_shared<Attention>(dim, dim / num_heads, num_heads, num_kv_heads, 1e-5f);
    blocks["img_feed_forward"]      = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    blocks["instruct_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    for (const char* name : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
        blocks[name] = std::make_shared<LuminaRMSNormZero>(dim, adaln, eps);
    }
    for (const char* name : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                             "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Updates both streams from a single reading of their inputs. The image gets three additions
// (joint attention, self-attention, feed-forward) and the text two, since it has no self-attention
// of its own.
std::pair<ggml_tensor*, ggml_tensor*> BooguImageDoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                           ggml_tensor* txt, ggml_tensor* pe,
                                                                           ggml_tensor* pe_img, ggml_tensor* c) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t Lt = txt->ne[1], Lm = img->ne[1];
    auto norm = [&](const char* name, ggml_tensor* x) {
        return child<LuminaRMSNormZero>(*this, name)->forward(ctx, x, c);
    };
    // These norms read img and txt as they entered the block. The branches thus run side by side:
    // neither attention nor feed-forward sees another branch's output, unlike in the single-stream
    // block.
    const NormZeroOut i1 = norm("img_norm1", img);
    const NormZeroOut i2 = norm("img_norm2", img);
    const NormZeroOut i3 = norm("img_norm3", img);
    const NormZeroOut t1 = norm("instruct_norm1", txt);
    const NormZeroOut t2 = norm("instruct_norm2", txt);

    // No mask is passed, so the default null applies and every text and image token takes part.
    ggml_tensor* j   = child<BooguImageJointAttention>(*this, "img_instruct_attn")->forward(ctx, i1.x, t1.x, pe);
    ggml_tensor* j_t = ggml_ext_slice(ctx, j, 1, 0, Lt, true);        // [D, Lt, N]
    ggml_tensor* j_i = ggml_ext_slice(ctx, j, 1, Lt, Lt + Lm, true);  // [D, Lm, N]
    // The self-attention covers image tokens only, so it needs the image's own table; the joint
    // one has Lt rows too many.
    ggml_tensor* sa  = child<Attention>(*this, "img_self_attn")->forward(ctx, i3.x, i3.x, pe_img);

    ggml_tensor* out_img = ggml_add(g, img, ggml_mul(g, unary(*this, ctx, "img_attn_norm", j_i), gate(ctx, i1.c1)));
    out_img = ggml_add(g, out_img, ggml_mul(g, unary(*this, ctx, "img_self_attn_norm", sa), gate(ctx, i3.c1)));
    // The feed-forward input combines two norms: i2 supplies the normalised image and the shift,
    // i1 the scale. A value of 2 with shift 0.5 and scale 0.25 becomes 2 · 1.25 + 0.5 = 3.
    ggml_tensor* q = ggml_ext_modulate(ctx, i2.x, per_item(ctx, i2.c1), per_item(ctx, i1.c2));
    q = child<LuminaFeedForward>(*this, "img_feed_forward")->forward(ctx, unary(*this, ctx, "img_ffn_norm1", q));
    // The feed-forward gate comes from the first norm's last chunk, as does the scale above, so i1
    // steers both the joint attention and the feed-forward.
    out_img = ggml_add(g, out_img, ggml_mul(g, unary(*this, ctx, "img_ffn_norm2", q), gate(ctx, i1.c3)));

    ggml_tensor* out_txt = ggml_add(g, txt, ggml_mul(g, unary(*this, ctx, "instruct_attn_norm", j_t), gate(ctx, t1.c1)));
    // The text follows the same pattern: t2 gives the input and shift, t1 the scale and both
    // gates.
    ggml_tensor* r       = ggml_ext_modulate(ctx, t2.x, per_item(ctx, t2.c1), per_item(ctx, t1.c2));
    r = child<LuminaFeedForward>(*this, "instruct_feed_forward")
            ->forward(ctx, unary(*this, ctx, "instruct_ffn_norm1", r));
    out_txt = ggml_add(g, out_txt, ggml_mul(g, unary(*this, ctx, "instruct_ffn_norm2", r), gate(ctx, t1.c3)));
    // The image is first in the returned pair, although text is first inside the joint sequence.
    return {out_img, out_txt};
}

// ---- output layer ------------------------------------------------------------------------

LuminaLayerNormContinuous::LuminaLayerNormContinuous(int64_t dim, int64_t conditioning_dim, int64_t out_dim) {
    // One vector of width dim is enough, because the output layer only scales and has no shift or
    // gate.
    blocks["linear_1"] = std::make_shared<Linear>(conditioning_dim, dim, true);
    blocks["norm"]     = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, out_dim, true);
}

// The time vector sets a scale per channel, shared by all tokens of an item. A zero vector from
// "linear_1" leaves the normalised tokens as they are before the final projection.
ggml_tensor* LuminaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* s = unary(*this, ctx, "linear_1", ggml_silu(ctx->ggml_ctx, c)); // [D, N]
    ggml_tensor* y = ggml_ext_modulate(ctx, unary(*this, ctx, "norm", x), nullptr, per_item(ctx, s));
    return unary(*this, ctx, "linear_2", y); // [out_dim, L, N]
}

} // namespace BooguImage
