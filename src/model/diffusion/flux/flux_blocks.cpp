// Flux double- and single-stream blocks, their attention and MLPs, and the last layer.

#include "model/diffusion/flux/flux_blocks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Flux {

namespace {

// Every attention in this file sizes its heads here. The first check has to run before the second,
// which divides by heads. The head width must be even because the rotary table turns channels in
// pairs: 3072 over 24 heads gives 128, while 30 over 6 heads gives 5 and is refused.
void require_heads(int64_t dim, int64_t heads) {
    require_shape(heads > 0 && dim % heads == 0, "the width " + std::to_string(dim) + " splits into " +
                                                     std::to_string(heads) + " heads");
    require_shape((dim / heads) % 2 == 0, "head width " + std::to_string(dim / heads) + " is even");
}

// Query, key and value [dim / heads, heads, L, N] of a projection h whose
// channels start with `dim` query, `dim` key and `dim` value channels.
std::array<ggml_tensor*, 3> qkv_views(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t dim, int64_t heads) {
    // The three results share h's memory. The token stride is h's own full row, so channels behind
    // the first 3·dim are stepped over, which lets the single-stream block keep its MLP input in
    // the same row. With dim 3072 and 24 heads, d is 128, the key starts at channel 3072 and the
    // value at channel 6144.
    const int64_t d  = dim / heads;
    const size_t  es = ggml_element_size(h);
    std::array<ggml_tensor*, 3> out;
    for (int i = 0; i < 3; i++) {
        out[i] = ggml_view_4d(ctx->ggml_ctx, h, d, heads, h->ne[1], h->ne[2], d * es, h->nb[1], h->nb[2],
                              i * dim * es); // [d, heads, L, N]
    }
    return out;
}

// Channels [begin, begin + width) of tokens h [C, L, N], as a view.
ggml_tensor* channels(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t begin, int64_t width) {
    // Keeping h's row stride means the result is not contiguous whenever width is smaller than h's
    // row.
    return ggml_view_3d(ctx->ggml_ctx, h, width, h->ne[1], h->ne[2], h->nb[1], h->nb[2],
                        begin * ggml_element_size(h));
}

// Tokens [begin, begin + count) of x [C, L, N], contiguous.
ggml_tensor* tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t begin, int64_t count) {
    // For N > 1 the tokens left out lie between one batch entry and the next, so a bare view would
    // have gaps; the copy closes them.
    return ggml_cont(ctx->ggml_ctx,
                     ggml_view_3d(ctx->ggml_ctx, x, x->ne[0], count, x->ne[2], x->nb[1], x->nb[2], begin * x->nb[1]));
}

// Six consecutive slices of a pruned-modulation tensor as two entries.
std::vector<ModulationOut> six_slices(GGMLRunnerContext* ctx, ggml_tensor* vec, int64_t first) {
    // The entries are filled in the field order of ModulationOut. The double-stream block uses
    // entry 0 around its attention and entry 1 around its MLP, so slices first to first + 2 belong
    // to the attention and first + 3 to first + 5 to the MLP.
    std::vector<ModulationOut> out(2);
    for (int e = 0; e < 2; e++) {
        out[e] = {modulation_slice(ctx, vec, first + 3 * e), modulation_slice(ctx, vec, first + 3 * e + 1),
                  modulation_slice(ctx, vec, first + 3 * e + 2)};
    }
    return out;
}

} // namespace

int64_t mlp_hidden_width(int64_t hidden, float mlp_ratio) {
    // The cast drops any fraction: a width of 10 with ratio 0.25 gives 2. Both block types take
    // their MLP width from here, and the single-stream block also uses it to cut its views, so
    // layer sizes and views must keep sharing this one result.
    return static_cast<int64_t>(mlp_ratio * static_cast<float>(hidden));
}

// Takes q, k and v as [d, heads, L, N]. The token order must be the one pe was built in, because
// the table is matched to tokens by place alone.
ggml_tensor* rope_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                            ggml_tensor* mask, int64_t heads) {
    // Only query and key are rotated; position then acts on the attention weights and leaves the
    // values that are summed untouched.
    q = ggml_ext_rope_apply(ctx, q, pe, true); // [d, L, heads·N]
    k = ggml_ext_rope_apply(ctx, k, pe, true); // [d, L, heads·N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f); // [d·heads, L, N]
}

// ---- SelfAttention -----------------------------------------------------------------------

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias) : num_heads(num_heads) {
    require_heads(dim, num_heads);
    blocks["qkv"]  = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    // The norm is sized for one head, as it is applied after the split into heads.
    blocks["norm"] = std::make_shared<QKNorm>(dim / num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, proj_bias);
}

// Stops short of the attention itself so that the double-stream block can join the image and text
// triples first. The width of x is taken as dim, so it must equal the dim given to the
// constructor, or the three views would cut the projection in the wrong places.
std::array<ggml_tensor*, 3> SelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h    = unary(*this, ctx, "qkv", x); // [3·dim, L, N]
    auto         qkv  = qkv_views(ctx, h, x->ne[0], num_heads);
    auto         norm = child<QKNorm>(*this, "norm");
    qkv[0]            = norm->query_norm(ctx, qkv[0]);
    qkv[1]            = norm->key_norm(ctx, qkv[1]);
    return qkv;
}

// Second half of the split: each stream projects its own part of the joint attention result with
// its own weights.
ggml_tensor* SelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "proj", x);
}

// ---- MLPs --------------------------------------------------------------------------------

MLP::MLP(int64_t in_dim, int64_t hidden_dim, bool use_swiglu, bool bias) : use_swiglu(use_swiglu) {
    // The gated form uses up half its input as the gate, so the first layer is twice as wide
    // there: hidden_dim 8 gives 16 channels out of "0" and 8 into "2". Key "1" is left out because
    // the activation between the two layers has no weights.
    blocks["0"] = std::make_shared<Linear>(in_dim, use_swiglu ? hidden_dim * 2 : hidden_dim, bias);
    blocks["2"] = std::make_shared<Linear>(hidden_dim, in_dim, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, ctx, "0", x); // [hidden (·2), L, N]
    if (use_swiglu) {
        GGML_ASSERT(h->ne[0] % 2 == 0 && "x->ne[0] % 2 == 0");
        const int64_t half = h->ne[0] / 2;
        // The first half goes through SiLU and multiplies the second; swapping the halves would
        // give other results with the same weights.
        h = ggml_swiglu_split(ctx->ggml_ctx, channels(ctx, h, 0, half), channels(ctx, h, half, half)); // [hidden, L, N]
    } else {
        h = ggml_ext_gelu(ctx, h, true);
    }
    return unary(*this, ctx, "2", h); // [in, L, N]
}

// Gate and input come from two separate layers, so hidden_dim is not doubled as it is in the gated
// MLP above.
YakMLP::YakMLP(int64_t in_dim, int64_t hidden_dim, bool bias) {
    blocks["gate_proj"] = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["down_proj"] = std::make_shared<Linear>(hidden_dim, in_dim, bias);
}

ggml_tensor* YakMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "gate_proj", x); // [hidden, L, N]
    ggml_tensor* up   = unary(*this, ctx, "up_proj", x);   // [hidden, L, N]
    // SiLU is applied to the gate, the first argument, which then scales up element by element.
    return unary(*this, ctx, "down_proj", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [in, L, N]
}

// ---- DoubleStreamBlock -------------------------------------------------------------------

DoubleStreamBlock::DoubleStreamBlock(int64_t hidden, int64_t num_heads, float mlp_ratio, int block_index,
                                     bool qkv_bias, bool pruned_modulation, bool shared_modulation, bool proj_bias,
                                     bool yak_mlp, bool silu_gated_mlp)
    : pruned_modulation(pruned_modulation), block_index(block_index) {
    if (pruned_modulation) {
        // The text slices of this block must end before the last two positions, which LastLayer
        // reads as its shift and scale.
        require_shape(block_index >= 0 &&
                          kPrunedTxtModOffset + 6 * block_index + 5 < kPrunedModulationPositions - 2,
                      "double block " + std::to_string(block_index) + " has modulation slices");
    }
    const int64_t mlp_hidden = mlp_hidden_width(hidden, mlp_ratio);
    for (const std::string stream : {"img", "txt"}) {
        // With pruned modulation the vectors are slices of vec, and with shared modulation the
        // caller passes them in, so neither needs a layer here. forward tells the shared case by
        // the missing "img_mod" entry.
        if (!pruned_modulation && !shared_modulation) {
            blocks[stream + "_mod"] = std::make_shared<Modulation>(hidden, true, true);
        }
        blocks[stream + "_norm1"] = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
        blocks[stream + "_attn"]  = std::make_shared<SelfAttention>(hidden, num_heads, qkv_bias, proj_bias);
        blocks[stream + "_norm2"] = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
        // yak_mlp takes precedence when silu_gated_mlp is set too.
        if (yak_mlp) {
            blocks[stream + "_mlp"] = std::make_shared<YakMLP>(hidden, mlp_hidden, proj_bias);
        } else {
            blocks[stream + "_mlp"] = std::make_shared<MLP>(hidden, mlp_hidden, silu_gated_mlp, proj_bias);
        }
    }
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_img_mod(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    // Each block owns six neighbouring slices: block 2 reads offsets 12 to 17 behind
    // kPrunedImgModOffset.
    return six_slices(ctx, vec, kPrunedImgModOffset + 6 * block_index);
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_txt_mod(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    return six_slices(ctx, vec, kPrunedTxtModOffset + 6 * block_index);
}

std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                 ggml_tensor* txt, ggml_tensor* vec, ggml_tensor* pe,
                                                                 ggml_tensor* mask,
                                                                 std::vector<ModulationOut> img_mods,
                                                                 std::vector<ModulationOut> txt_mods) {
    ggml_context* g = ctx->ggml_ctx;
    // A block with shared modulation has no source of its own, so its caller must pass both lists.
    // Testing "img_mod" covers the text side as well, because the constructor adds both modulation
    // layers or neither.
    if (img_mods.empty() || txt_mods.empty()) {
        GGML_ASSERT((pruned_modulation || blocks.count("img_mod") != 0) &&
                    "modulation vectors given to a shared block");
    }
    if (img_mods.empty()) {
        img_mods = pruned_modulation ? get_distil_img_mod(ctx, vec)
                                     : child<Modulation>(*this, "img_mod")->forward(ctx, vec);
    }
    if (txt_mods.empty()) {
        txt_mods = pruned_modulation ? get_distil_txt_mod(ctx, vec)
                                     : child<Modulation>(*this, "txt_mod")->forward(ctx, vec);
    }
    // These references point into the two vectors, so they are taken only after the lists have
    // been filled; a list passed in needs two entries.
    const ModulationOut& mi0 = img_mods[0];
    const ModulationOut& mi1 = img_mods[1];
    const ModulationOut& mt0 = txt_mods[0];
    const ModulationOut& mt1 = txt_mods[1];
    auto img_attn = child<SelfAttention>(*this, "img_attn");
    auto txt_attn = child<SelfAttention>(*this, "txt_attn");

    // Both streams' queries, keys and values are computed before either stream is updated, so the
    // joint attention sees img and txt as they entered the block.
    auto iq = img_attn->pre_attention(ctx, modulate(ctx, unary(*this, ctx, "img_norm1", img), mi0.shift, mi0.scale));
    auto tq = txt_attn->pre_attention(ctx, modulate(ctx, unary(*this, ctx, "txt_norm1", txt), mt0.shift, mt0.scale));
    std::array<ggml_tensor*, 3> joint;
    for (int i = 0; i < 3; i++) {
        // Joined along the token dimension. Text goes first because the position ids start with
        // the text tokens, followed by the image and the references.
        joint[i] = ggml_concat(g, tq[i], iq[i], 2); // [d, heads, Lt + Li, N], text first
    }
    ggml_tensor* a = rope_attention(ctx, joint[0], joint[1], joint[2], pe, mask, img_attn->num_heads);
    // [hidden, Lt + Li, N]
    const int64_t lt    = txt->ne[1];
    // The cut mirrors the join: with 512 text and 4096 image tokens, text takes 0 to 511 and image
    // 512 to 4607.
    ggml_tensor*  txt_a = tokens(ctx, a, 0, lt);          // [hidden, Lt, N]
    ggml_tensor*  img_a = tokens(ctx, a, lt, img->ne[1]); // [hidden, Li, N]

    img = ggml_add(g, img, gated(ctx, img_attn->post_attention(ctx, img_a), mi0.gate));
    // Reads img after the attention result was added, so the MLP works on the updated stream; the
    // text stream below follows the same order.
    ggml_tensor* h = modulate(ctx, unary(*this, ctx, "img_norm2", img), mi1.shift, mi1.scale);
    img            = ggml_add(g, img, gated(ctx, unary(*this, ctx, "img_mlp", h), mi1.gate));

    txt = ggml_add(g, txt, gated(ctx, txt_attn->post_attention(ctx, txt_a), mt0.gate));
    h   = modulate(ctx, unary(*this, ctx, "txt_norm2", txt), mt1.shift, mt1.scale);
    txt = ggml_add(g, txt, gated(ctx, unary(*this, ctx, "txt_mlp", h), mt1.gate));
    return {img, txt};
}

// ---- SingleStreamBlock -------------------------------------------------------------------

SingleStreamBlock::SingleStreamBlock(int64_t hidden, int64_t num_heads, float mlp_ratio, int block_index, float,
                                     bool pruned_modulation, bool shared_modulation, bool proj_bias, bool yak_mlp,
                                     bool silu_gated_mlp)
    : num_heads(num_heads),
      hidden_size(hidden),
      mlp_hidden_dim(mlp_hidden_width(hidden, mlp_ratio)),
      pruned_modulation(pruned_modulation),
      block_index(block_index),
      yak_mlp(yak_mlp),
      silu_gated_mlp(silu_gated_mlp),
      mlp_mult_factor(yak_mlp || silu_gated_mlp ? 2 : 1) {
    require_heads(hidden, num_heads);
    if (pruned_modulation) {
        // Single blocks use three slices each from the start of the modulation tensor, and the
        // last one must stay below the first image slice of the double blocks.
        require_shape(block_index >= 0 && 3 * block_index + 2 < kPrunedImgModOffset,
                      "single block " + std::to_string(block_index) + " has modulation slices");
    }
    // One layer yields query, key, value and MLP input together. With hidden 3072 and an MLP width
    // of 12288 that is 9216 + 12288 = 21504 channels, or 33792 when a gated MLP doubles its part.
    blocks["linear1"] =
        std::make_shared<Linear>(hidden, hidden * 3 + mlp_mult_factor * mlp_hidden_dim, proj_bias);
    // Gating has halved the MLP part again by this point, so the input width has no
    // mlp_mult_factor.
    blocks["linear2"]  = std::make_shared<Linear>(hidden + mlp_hidden_dim, hidden, proj_bias);
    blocks["norm"]     = std::make_shared<QKNorm>(hidden / num_heads);
    blocks["pre_norm"] = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
    if (!pruned_modulation && !shared_modulation) {
        blocks["modulation"] = std::make_shared<Modulation>(hidden, false, true);
    }
}

// Attention and MLP run side by side on the same normalised input and share one shift, scale and
// gate, unlike the double-stream block, where the MLP follows the attention.
ggml_tensor* SingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe,
                                        ggml_tensor* mask, std::vector<ModulationOut> mods) {
    ggml_context* g = ctx->ggml_ctx;
    ModulationOut m;
    // Vectors passed in win over the block's own source, and only the first entry is used.
    if (!mods.empty()) {
        m = mods[0];
    } else if (pruned_modulation) {
        // Block 5 reads slices 15, 16 and 17.
        const int64_t first = 3 * static_cast<int64_t>(block_index);
        m = {modulation_slice(ctx, vec, first), modulation_slice(ctx, vec, first + 1),
             modulation_slice(ctx, vec, first + 2)};
    } else {
        GGML_ASSERT(blocks.count("modulation") != 0 && "modulation vectors given to a shared block");
        m = child<Modulation>(*this, "modulation")->forward(ctx, vec)[0];
    }

    ggml_tensor* h = modulate(ctx, unary(*this, ctx, "pre_norm", x), m.shift, m.scale);
    h              = unary(*this, ctx, "linear1", h); // [3·hidden + f·mlp, L, N]
    auto qkv       = qkv_views(ctx, h, hidden_size, num_heads);
    auto norm      = child<QKNorm>(*this, "norm");
    ggml_tensor* a = rope_attention(ctx, norm->query_norm(ctx, qkv[0]), norm->key_norm(ctx, qkv[1]), qkv[2], pe,
                                    mask, num_heads); // [hidden, L, N]

    // The MLP input starts right behind the value channels, so this offset must agree with the
    // layout qkv_views assumes and with the width of "linear1".
    ggml_tensor* u = channels(ctx, h, 3 * hidden_size, mlp_mult_factor * mlp_hidden_dim);
    if (yak_mlp || silu_gated_mlp) {
        ggml_tensor* first  = channels(ctx, u, 0, mlp_hidden_dim);
        ggml_tensor* second = channels(ctx, u, mlp_hidden_dim, mlp_hidden_dim);
        // The two variants store the gate in opposite halves: the second half passes through SiLU
        // for yak_mlp, the first half otherwise.
        u = yak_mlp ? ggml_swiglu_split(g, second, first) : ggml_swiglu_split(g, first, second); // [mlp, L, N]
    } else {
        u = ggml_ext_gelu(ctx, u, true); // [mlp, L, N]
    }
    // Joined along channels with the attention first; the weights of "linear2" depend on that
    // order.
    ggml_tensor* out = unary(*this, ctx, "linear2", ggml_concat(g, a, u, 0)); // [hidden, L, N]
    return ggml_add(g, x, gated(ctx, out, m.gate));
}

// ---- LastLayer ---------------------------------------------------------------------------

LastLayer::LastLayer(int64_t hidden, int64_t patch_size, int64_t out_channels, bool pruned_modulation, bool bias,
                     int64_t patch_area_override)
    : pruned_modulation(pruned_modulation) {
    // Each token is expanded to all values of its patch: patch size 2 with 16 output channels
    // gives 64. A positive override replaces the squared patch size, and zero or less leaves it in
    // force.
    const int64_t area   = patch_area_override > 0 ? patch_area_override : patch_size * patch_size;
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden, 1e-6f, false);
    blocks["linear"]     = std::make_shared<Linear>(hidden, out_channels * area, bias);
    if (!pruned_modulation) {
        // Twice the hidden width holds a shift and a scale; there is no gate because this layer
        // has no residual to add to.
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden, 2 * hidden, bias);
    }
}

ggml_tensor* LastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_tensor* shift;
    ggml_tensor* scale;
    if (pruned_modulation) {
        // Counted from the end of c, so a tensor with 344 positions gives its shift at 342 and its
        // scale at 343.
        const int64_t k = c->ne[2];
        shift           = modulation_slice(ctx, c, k - 2);
        scale           = modulation_slice(ctx, c, k - 1);
    } else {
        ggml_tensor* m     = unary(*this, ctx, "adaLN_modulation.1", ggml_silu(ctx->ggml_ctx, c)); // [2·hidden, N]
        // Split along the channels: the first half is the shift, the second the scale.
        auto         parts = ggml_ext_chunk(ctx, m, 2, 0, true);
        shift              = parts[0];
        scale              = parts[1];
    }
    ggml_tensor* y = modulate(ctx, unary(*this, ctx, "norm_final", x), shift, scale);
    return unary(*this, ctx, "linear", y); // [out_channels · A, L, N]
}

} // namespace Flux
