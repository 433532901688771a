// The Krea2 normalisation, attention and feed-forward blocks.

#include "model/diffusion/krea2/krea2_blocks.h"

#include <memory>
#include <string>
#include <utility>

namespace Krea2 {

namespace {

// Builds ggml graph nodes for a learned-scale RMS norm, grouped-query attention and a gated
// feed-forward. Constructors register child blocks under the names their weights carry,
// init_params creates or checks parameters, and forward only adds nodes, so no numbers are
// computed here. Attention splits its projections into heads, normalises queries and keys per
// head, then takes a rotary or a plain path before gating and projecting. Sizes derived from
// head_dim hold only once the attention's init_params has accepted the head counts.
std::shared_ptr<Linear> linear_child(GGMLBlock& block, const std::string& name) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name));
}

} // namespace

// ---- RMS norm ----------------------------------------------------------------------------

KreaRMSNorm::KreaRMSNorm(int64_t dim, float eps) : dim(dim), eps(eps) {}

void KreaRMSNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Kept because forward has to give the weight adapter the full name of the scale.
    this->prefix    = prefix;
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

ggml_tensor* KreaRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g     = ctx->ggml_ctx;
    ggml_tensor*  scale = params.at("scale");
    // The patch must come before the bias below, since it applies to the stored scale and not to 1
    // + scale.
    if (ctx->weight_adapter) {
        scale = ctx->weight_adapter->patch_weight(ctx, scale, prefix + "scale.weight");
    }
    // Computes scale · 1 + 1, so a stored 0.25 multiplies its channel by 1.25.
    scale          = ggml_scale_bias(g, scale, 1.0f, 1.0f); // [dim]
    ggml_tensor* y = ggml_rms_norm(g, x, eps);
    // Writing in place touches only y, the norm's own result; x stays intact for the residual sums
    // of the callers. The [dim] scale broadcasts over the remaining dimensions, so the same code
    // serves token and per-head layouts.
    return ggml_mul_inplace(g, y, scale);
}

// ---- attention ---------------------------------------------------------------------------

KreaAttention::KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps)
    : dim(dim), heads(heads), kv_heads(kv_heads), head_dim(heads != 0 ? dim / heads : 0) {
    // With dim 6144, 48 heads and 12 key/value heads, head_dim is 128, "wq" gives 6144 channels
    // and "wk" and "wv" give 1536. Zero heads give head_dim 0 here without a division, and
    // init_params refuses them later.
    blocks["wq"]           = std::make_shared<Linear>(dim, heads * head_dim, false);
    blocks["wk"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["wv"]           = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["gate"]         = std::make_shared<Linear>(dim, dim, false);
    // Sized by one head, so these norms fit only after the projections have been reshaped into
    // heads.
    blocks["qknorm.qnorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["qknorm.knorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["wo"]           = std::make_shared<Linear>(dim, dim, false);
}

void KreaAttention::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // This has to pass first: it guarantees a nonzero head_dim, by which the loop below divides.
    ggml_block_require(heads > 0 && dim > 0 && dim % heads == 0, prefix + "wq.weight",
                       "heads > 0 && dim > 0 && dim % heads == 0");
    ggml_block_require(kv_heads > 0 && heads % kv_heads == 0, prefix + "wk.weight",
                       "kv_heads > 0 && heads % kv_heads == 0");
    // Stored projections must come in whole heads of the width the sizes give.
    for (const auto& [name, count] : {std::pair<const char*, int64_t>{"wq.weight", heads},
                                      {"wk.weight", kv_heads},
                                      {"wv.weight", kv_heads}}) {
        auto it = tensor_storage_map.find(prefix + name);
        // A projection absent from the map is not checked. One stored with fewer than two
        // dimensions counts as width 0, which never equals a positive head count.
        if (it != tensor_storage_map.end()) {
            const int64_t width = it->second.n_dims >= 2 ? it->second.ne[1] : 0;
            // Both tests are needed: with head_dim 128 a width of 1600 also divides down to 12
            // heads, and only the remainder of 64 shows that it is not 1536.
            ggml_block_require(width % head_dim == 0 && width / head_dim == count, prefix + name,
                               "stored width == heads x head_dim");
        }
    }
}

ggml_tensor* KreaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    auto          wo = linear_child(*this, "wo");
    wo->force_prec_f32_backends = VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM;

    // Channels of one head lie next to each other in dimension 0, so a reshape splits the heads
    // without moving data.
    ggml_tensor* q = ggml_reshape_4d(g, unary(*this, ctx, "wq", x), head_dim, heads, L, N);    // [Hd, H, L, N]
    ggml_tensor* k = ggml_reshape_4d(g, unary(*this, ctx, "wk", x), head_dim, kv_heads, L, N); // [Hd, Hkv, L, N]
    ggml_tensor* v = ggml_reshape_4d(g, unary(*this, ctx, "wv", x), head_dim, kv_heads, L, N); // [Hd, Hkv, L, N]
    // Normalising comes before the rotation and works on dimension 0, one head of one token at a
    // time. Values are left as projected.
    q              = unary(*this, ctx, "qknorm.qnorm", q);
    k              = unary(*this, ctx, "qknorm.knorm", k);

    ggml_tensor* a = nullptr;
    if (pe != nullptr) {
        q = ggml_ext_rope_apply(ctx, q, pe, true); // [Hd, L, H·N]
        k = ggml_ext_rope_apply(ctx, k, pe, true); // [Hd, L, Hkv·N]
        // The rotated q and k arrive already split into heads, which the true after the mask goes
        // with; attention_no_rope passes false with merged heads.
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    } else {
        a = attention_no_rope(ctx, q, k, v, mask);
    }
    // [dim, L, N]
    a = ggml_mul(g, a, ggml_sigmoid(g, unary(*this, ctx, "gate", x)));
    return wo->forward(ctx, a); // [dim, L, N]
}

ggml_tensor* KreaAttention::attention_no_rope(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k,
                                              ggml_tensor* v, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // Read before q is reshaped, because afterwards dimensions 2 and 3 no longer hold L and N.
    const int64_t L = q->ne[2], N = q->ne[3];
    // Heads are merged back into dimension 0. A ggml reshape needs contiguous memory, hence the
    // ggml_ext_cont. Keys and values stay narrower than queries when kv_heads is below heads.
    q = ggml_reshape_3d(g, ggml_ext_cont(ctx, q), head_dim * heads, L, N);    // [Hd·H, L, N]
    k = ggml_reshape_3d(g, ggml_ext_cont(ctx, k), head_dim * kv_heads, L, N); // [Hd·Hkv, L, N]
    v = ggml_reshape_3d(g, ggml_ext_cont(ctx, v), head_dim * kv_heads, L, N); // [Hd·Hkv, L, N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f); // [dim, L, N]
}

// ---- SwiGLU ------------------------------------------------------------------------------

int64_t KreaSwiGLU::hidden_width(int64_t dim, int64_t multiplier) {
    // The division truncates before the multiplication: for dim 2560 and multiplier 4, 5120 / 3
    // gives 1706, times 4 is 6824, rounded up to 6912. For dim 6144 the result 16384 is already a
    // multiple of 128. Stored weights have this width, so the order of operations matters.
    const int64_t h = (2 * dim) / 3 * multiplier;
    return (h + 127) / 128 * 128;
}

KreaSwiGLU::KreaSwiGLU(int64_t dim, int64_t multiplier) : dim(dim), hidden(hidden_width(dim, multiplier)) {
    blocks["gate"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["up"]   = std::make_shared<Linear>(dim, hidden, false);
    blocks["down"] = std::make_shared<Linear>(hidden, dim, false);
}

ggml_tensor* KreaSwiGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "gate", x); // [hidden, L, N]
    ggml_tensor* up   = unary(*this, ctx, "up", x);   // [hidden, L, N]
    // SiLU is applied to the first tensor only, so gate and up cannot be swapped.
    return unary(*this, ctx, "down", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, L, N]
}

} // namespace Krea2
