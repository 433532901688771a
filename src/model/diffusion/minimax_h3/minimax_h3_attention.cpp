// The ZoduRuv-U3 attention and its low-rank projections.

#include "model/diffusion/minimax_h3/minimax_h3_attention.h"

#include <algorithm>
#include <cmath>

namespace MiniMaxH3 {

namespace {

// The key/value range factor of the attention kernels (undone on the output).
constexpr float kKVScale = 1.0f / 128.0f;

} // namespace

// With in = out = 4096 and rank 64 the pair holds 2 · 4096 · 64 = 524,288 weights, where a dense
// matrix would hold 16,777,216. The child names are relied on by part and by forward.
LowRankLinear::LowRankLinear(int64_t in, int64_t rank, int64_t out, bool force_prec_f32, float scale) {
    blocks["down"] = std::make_shared<Linear>(in, rank, false, false, force_prec_f32, scale);
    blocks["up"]   = std::make_shared<Linear>(rank, out, false, false, force_prec_f32, scale);
}

ggml_tensor* LowRankLinear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "up", unary(*this, ctx, "down", x));
}

// The cast also yields null for a child that is not a Linear, so callers have to test the result.
std::shared_ptr<Linear> LowRankLinear::part(const std::string& name) const {
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : std::dynamic_pointer_cast<Linear>(it->second);
}

// Both results share the UnaryBlock interface, so forward code need not know which one it got;
// code that sets fields of the Linear has to find out by casting.
std::shared_ptr<UnaryBlock> make_linear(int64_t in, int64_t out, int64_t rank, bool force_prec_f32, float scale) {
    if (rank <= 0) {
        return std::make_shared<Linear>(in, out, false, false, force_prec_f32, scale);
    }
    return std::make_shared<LowRankLinear>(in, rank, out, force_prec_f32, scale);
}

// One positive rank among q, k and v is enough to separate all three. With q_rank = 32 and the
// others 0, q becomes a low-rank pair while k and v become dense matrices of their own.
Attention::Attention(int64_t dim, int64_t heads, int64_t head_dim, float eps, const LowRankShape& shape)
    : heads(heads), head_dim(head_dim), separate_projections(shape.q_rank > 0 || shape.k_rank > 0 || shape.v_rank > 0) {
    const int64_t inner = heads * head_dim;
    if (separate_projections) {
        blocks["q_proj"] = make_linear(dim, inner, shape.q_rank, false, 1.0f);
        blocks["k_proj"] = make_linear(dim, inner, shape.k_rank, false, 1.0f);
        blocks["v_proj"] = make_linear(dim, inner, shape.v_rank, false, 1.0f);
    } else {
        blocks["qkv_proj"] = std::make_shared<Linear>(dim, 3 * inner, false);
    }
    // The norms span a single head's width and are shared by all heads, which is what lets
    // attend_heads work on any subset of them.
    blocks["q_norm"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["out_proj"] = make_linear(inner, dim, shape.out_rank, false, 1.0f);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope) {
    return project_output(ctx, attend(ctx, project_qkv(ctx, {x}), rope));
}

// Separate projections are joined in the order q, k, v along the feature axis, so split_qkv can
// read both layouts with the same offsets.
ggml_tensor* Attention::project_packed_qkv(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!separate_projections) {
        return unary(*this, ctx, "qkv_proj", x); // [3·H·D, n, ...]
    }
    ggml_tensor* q = unary(*this, ctx, "q_proj", x); // [H·D, n, ...]
    ggml_tensor* k = unary(*this, ctx, "k_proj", x);
    ggml_tensor* v = unary(*this, ctx, "v_proj", x);
    return ggml_concat(ctx->ggml_ctx, ggml_concat(ctx->ggml_ctx, q, k, 0), v, 0); // [3·H·D, n, ...]
}

// Each view keeps the stride of the packed row and so steps over the other two parts. With 2 heads
// of width 4 in f32, a row is 96 bytes and q, k and v start at bytes 0, 32 and 64. Folding the
// last two axes into one requires packed to be contiguous across them.
Attention::QKV Attention::split_qkv(GGMLRunnerContext* ctx, ggml_tensor* packed) {
    const int64_t n = packed->ne[1], b = packed->ne[2] * packed->ne[3];
    const size_t es = ggml_element_size(packed);
    auto view       = [&](int64_t part) {
        return ggml_view_4d(ctx->ggml_ctx, packed, head_dim, heads, n, b, head_dim * es, packed->nb[1],
                                  packed->nb[2], static_cast<size_t>(part * heads * head_dim) * es);
    };
    return {view(0), view(1), view(2)}; // each [D, H, n, a·b]
}

// The callback may see a whole segment or just a chunk of it, depending on the buffer limit, so it
// must treat each token independently; otherwise the result would change with the chunk size.
Attention::QKV Attention::project_qkv(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& segments,
                                      const SegmentFn& callback) {
    GGML_ASSERT(!segments.empty());
    int64_t N = 0;
    for (ggml_tensor* s : segments) {
        N += s->ne[1];
    }
    // Packed rows that fit into one back-end buffer; 0 without a back-end.
    const size_t row_bytes = ggml_row_size(GGML_TYPE_F32, 3 * heads * head_dim) *
                             static_cast<size_t>(segments[0]->ne[2] * segments[0]->ne[3]);
    const int64_t R = ggml_ext_rows_per_buffer(ctx, row_bytes);

    if (R > 0 && R < N) {
        std::vector<ggml_tensor*> qs, ks, vs;
        for (size_t i = 0; i < segments.size(); ++i) {
            ggml_tensor* s    = segments[i];
            const int64_t n_i = s->ne[1];
            // Chunks never cross a segment border, since the callback depends on the segment.
            // Segments of 5 and 3 tokens with R = 4 give chunks of 4, 1 and 3.
            for (int64_t c = 0; c < n_i; c += R) {
                ggml_tensor* x = ggml_ext_cont(ctx, ggml_ext_slice(ctx, s, 1, c, std::min(c + R, n_i), false));
                if (callback) {
                    x = callback(x, i);
                }
                QKV part = split_qkv(ctx, project_packed_qkv(ctx, x));
                // Copying the three parts out means the packed chunk need not stay alive behind
                // views until the final concatenation.
                qs.push_back(ggml_cont(ctx->ggml_ctx, part.q)); // [D, H, chunk, B]
                ks.push_back(ggml_cont(ctx->ggml_ctx, part.k));
                vs.push_back(ggml_cont(ctx->ggml_ctx, part.v));
            }
        }
        return {ggml_ext_vec_concat(ctx, qs, 2), ggml_ext_vec_concat(ctx, ks, 2),
                ggml_ext_vec_concat(ctx, vs, 2)}; // each [D, H, N, B]
    }

    ggml_tensor* packed = nullptr;
    for (size_t i = 0; i < segments.size(); ++i) {
        ggml_tensor* x = callback ? callback(segments[i], i) : segments[i];
        x              = project_packed_qkv(ctx, x);
        packed         = packed == nullptr ? x : ggml_concat(ctx->ggml_ctx, packed, x, 1); // [3·H·D, N, ...]
    }
    return split_qkv(ctx, packed);
}

// Finds how many heads fit the budget from the bytes of one head's queries. With head_dim 128, N =
// 1,000,000 and B = 1, a head takes 512,000,000 bytes, so 2 GiB holds 4; 30 heads then run as
// seven groups of 4 and one of 2. The lower clamp of 1 keeps the loop advancing even when a single
// head exceeds the budget.
ggml_tensor* Attention::attend(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* rope) {
    int64_t G = heads;
    if (chunk_budget > 0.0f) {
        const double per_head = static_cast<double>(ggml_row_size(GGML_TYPE_F32, head_dim)) *
                                static_cast<double>(qkv.q->ne[2]) * static_cast<double>(qkv.q->ne[3]);
        const double g = std::clamp(static_cast<double>(chunk_budget) * 1073741824.0 / per_head, 1.0,
                                    static_cast<double>(heads));
        G              = static_cast<int64_t>(g);
    }
    if (chunk_budget <= 0.0f || G >= heads) {
        return attend_heads(ctx, qkv, rope);
    }
    std::vector<ggml_tensor*> outs;
    for (int64_t e = 0; e < heads; e += G) {
        const int64_t end = std::min(e + G, heads);
        QKV group         = {ggml_ext_slice(ctx, qkv.q, 1, e, end, false), ggml_ext_slice(ctx, qkv.k, 1, e, end, false),
                             ggml_ext_slice(ctx, qkv.v, 1, e, end, false)};
        ggml_tensor* o    = attend_heads(ctx, group, rope); // [h·D, N, B]
        // Expanding right away places this group's nodes ahead of the next group's, so its
        // intermediate results can be released before the next group needs memory.
        if (ctx->graph != nullptr) {
            ggml_build_forward_expand(ctx->graph, o); // one group after another
        }
        outs.push_back(o);
    }
    return ggml_ext_vec_concat(ctx, outs, 0); // [H·D, N, B]
}

// The head count comes from the views, not from the member, because attend may pass only a group.
ggml_tensor* Attention::attend_heads(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* rope) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t h = qkv.q->ne[1];
    ggml_tensor* q  = unary(*this, ctx, "q_norm", qkv.q); // [D, h, N, B]
    ggml_tensor* k  = unary(*this, ctx, "k_norm", qkv.k);
    if (rope != nullptr) {
        q = ggml_ext_rope_apply(ctx, q, rope, false); // [D, N, h·B]
        k = ggml_ext_rope_apply(ctx, k, rope, false);
    } else {
        // Without a table the heads are still moved behind the tokens, giving the layout the
        // rotary branch returns: [64, 8, 100, 2] becomes [64, 100, 16]. The copy is needed because
        // a permuted tensor is not contiguous and cannot be reshaped.
        q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), q->ne[0], q->ne[2], q->ne[1] * q->ne[3]);
        k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), k->ne[0], k->ne[2], k->ne[1] * k->ne[3]);
    }
    // The values go in as they were projected, neither normed nor permuted, unlike q and k.
    return ggml_ext_attention_ext(ctx, q, k, qkv.v, h, nullptr, true, ctx->flash_attn_enabled, kKVScale);
}

// Works on each token alone, so a caller may project a range of the attended tokens separately, as
// TransformerBlock does.
ggml_tensor* Attention::project_output(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "out_proj", x);
}

} // namespace MiniMaxH3
