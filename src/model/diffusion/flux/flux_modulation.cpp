// Flux modulation, embedders and norms.

#include "model/diffusion/flux/flux_modulation.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Flux {

namespace {

// [hidden, N] -> [hidden, 1, N], so that the term meets every token of its item.
ggml_tensor* per_item(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // Terms shaped [hidden, N] would line their items up with x's token axis; the inserted axis of
    // length 1 broadcasts over the tokens instead. For example, [3072, 2] becomes [3072, 1, 2] and
    // meets [3072, L, 2]. The reshape needs contiguous input, which limits how slices may be cut.
    GGML_ASSERT(t->ne[2] == 1 && t->ne[3] == 1 && "per-item modulation terms are [hidden, N]");
    return ggml_reshape_3d(ctx->ggml_ctx, t, t->ne[0], 1, t->ne[1]);
}

} // namespace

// Throws where GGML_ASSERT would abort the process, so a caller can still catch the refusal.
void require_shape(bool ok, const std::string& condition) {
    if (!ok) {
        throw std::runtime_error("flux: unsupported model: " + condition);
    }
}

ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // Only shift is tested for null; scale is dereferenced at once and must be present.
    return ggml_ext_modulate(ctx, x, shift != nullptr ? per_item(ctx, shift) : nullptr, per_item(ctx, scale));
}

ggml_tensor* gated(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gate) {
    return ggml_mul(ctx->ggml_ctx, x, per_item(ctx, gate));
}

ggml_tensor* modulation_slice(GGMLRunnerContext* ctx, ggml_tensor* mods, int64_t j) {
    GGML_ASSERT(j >= 0 && j < mods->ne[2] && "modulation slice in range");
    // The offset skips j whole [hidden, N] planes and nothing is copied, so a slice shares memory
    // with mods. With F32, hidden 3072 and N = 1, a plane is 12288 bytes and slice 2 starts at
    // byte 24576.
    return ggml_view_2d(ctx->ggml_ctx, mods, mods->ne[0], mods->ne[1], mods->nb[1], j * mods->nb[2]); // [hidden, N]
}

// ---- Modulation --------------------------------------------------------------------------

Modulation::Modulation(int64_t dim, bool is_double, bool bias) : is_double(is_double), multiplier(is_double ? 6 : 3) {
    blocks["lin"] = std::make_shared<Linear>(dim, dim * multiplier, bias);
}

std::vector<ModulationOut> Modulation::forward(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t n      = vec->ne[1];
    ggml_tensor*  h      = unary(*this, ctx, "lin", ggml_silu(g, vec)); // [hidden·m, N]
    // Recovers the width from the layer's output, e.g. 18432 / 6 = 3072 in the double form.
    const int64_t hidden = h->ne[0] / multiplier;
    h                    = ggml_reshape_3d(g, h, hidden, multiplier, n); // [hidden, m, N]
    // The layer lays out all chunks of one item together, so chunk and item axes are swapped to
    // make each chunk one plane along the last axis. Without ggml_cont the rows of a plane would
    // lie apart for N > 1, and the reshape in per_item would reject the slices.
    h                    = ggml_cont(g, ggml_permute(g, h, 0, 2, 1, 3)); // [hidden, N, m]
    auto chunk           = [&](int k) { return modulation_slice(ctx, h, k); };
    // Both entries start with null handles; the single form leaves the second so, and it must not
    // reach modulate or gated.
    std::vector<ModulationOut> out(2);
    out[0] = {chunk(0), chunk(1), chunk(2)};
    if (is_double) {
        out[1] = {chunk(3), chunk(4), chunk(5)};
    }
    return out;
}

// ---- MLPEmbedder -------------------------------------------------------------------------

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias) {
    blocks["in_layer"]  = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_dim, hidden_dim, bias);
}

ggml_tensor* MLPEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = ggml_silu_inplace(ctx->ggml_ctx, unary(*this, ctx, "in_layer", x)); // [hidden, ...]
    return unary(*this, ctx, "out_layer", h);
}

// ---- RMSNorm and QKNorm ------------------------------------------------------------------

RMSNorm::RMSNorm(int64_t hidden_size, float eps) : hidden_size(hidden_size), eps(eps) {}

void RMSNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Kept because forward needs the parameter's full name to look up adapter changes; the name is
    // joined without adding a separator.
    this->prefix    = prefix;
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* scale = params["scale"];
    if (ctx->weight_adapter) {
        // Only the local handle is replaced, so the stored parameter stays registered as it was.
        scale = ctx->weight_adapter->patch_weight(ctx, scale, prefix + "scale");
    }
    // scale is the second operand because ggml_mul broadcasts that one. With scale 1, the vector
    // (3, 4) has mean square 12.5 and becomes about (0.85, 1.13).
    return ggml_mul(ctx->ggml_ctx, ggml_rms_norm(ctx->ggml_ctx, x, eps), scale);
}

QKNorm::QKNorm(int64_t head_dim) {
    blocks["query_norm"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["key_norm"]   = std::make_shared<RMSNorm>(head_dim, 1e-6f);
}

ggml_tensor* QKNorm::query_norm(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "query_norm", x);
}

ggml_tensor* QKNorm::key_norm(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return unary(*this, ctx, "key_norm", x);
}

// ---- ChromaApproximator ------------------------------------------------------------------

ChromaApproximator::ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t inner_dim) : inner_dim(inner_dim) {
    blocks["in_proj"] = std::make_shared<Linear>(in_dim, inner_dim, true);
    for (int i = 0; i < n_layers; i++) {
        blocks["norms." + std::to_string(i)]  = std::make_shared<RMSNorm>(inner_dim, 1e-6f);
        blocks["layers." + std::to_string(i)] = std::make_shared<MLPEmbedder>(inner_dim, inner_dim, true);
    }
    blocks["out_proj"] = std::make_shared<Linear>(inner_dim, out_dim, true);
}

ggml_tensor* ChromaApproximator::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "in_proj", x); // [inner_dim, N, K]
    for (int i = 0; i < n_layers; i++) {
        ggml_tensor* h = unary(*this, ctx, "norms." + std::to_string(i), x);
        h              = unary(*this, ctx, "layers." + std::to_string(i), h);
        // Overwrites the running x, which is in_proj's output and not the caller's tensor. The sum
        // depends on h, so the norm has read x before it changes.
        x              = ggml_add_inplace(ctx->ggml_ctx, x, h);
    }
    return unary(*this, ctx, "out_proj", x); // [out, N, K]
}

} // namespace Flux
