// The Anima language-model adapter.

#include "model/diffusion/anima/anima_adapter.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "model/common/block.h"
#include "model/diffusion/anima/anima_attention.h"

namespace Anima {

// Runs on the host before any graph is built, because the ids index an embedding table of
// kAdapterVocab rows. It stops at the first bad id and logs its position; an empty list passes.
bool adapter_ids_in_range(const std::vector<int32_t>& ids) {
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] < 0 || ids[i] >= kAdapterVocab) {
            LOG_ERROR("anima: T5 token id %d at position %zu is outside 0..%lld", ids[i], i,
                      (long long)(kAdapterVocab - 1));
            return false;
        }
    }
    return true;
}

std::vector<float> gen_1d_rope_pe_vec(int64_t n, int32_t dim, float theta) {
    // A negative n must be caught here, as the cast to size_t in the reserve below would turn it
    // into a huge size. A dim of -1, 0 or 1 is let through and yields an empty table.
    if (dim < -1 || n < 0) {
        throw std::length_error("gen_1d_rope_pe_vec: negative size");
    }
    const int32_t half = dim >= 2 ? dim / 2 : 0;
    std::vector<float> inv_freq(static_cast<size_t>(half));
    if (half > 0) {
        // For dim = 4 the step is 0.5, so theta 10000 gives the frequencies 1 and 0.01, and
        // position 3 the angles 3 and 0.03. A dim of 2 or 3 has one frequency, where half - 1
        // would divide by zero.
        const float step = dim >= 4 ? (float)(dim - 2) / (float)dim / (float)(half - 1) : 0.0f;
        for (int32_t j = 0; j < half; j++) {
            const float exponent = std::fma((float)j, step, 0.0f);
            inv_freq[j]          = 1.0f / std::pow(theta, exponent);
        }
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(n) * 4 * half);
    for (int64_t i = 0; i < n; i++) {
        const float pos = (float)i;
        for (int32_t j = 0; j < half; j++) {
            const float a = pos * inv_freq[j];
            const float c = std::cos(a), s = std::sin(a);
            // One 2x2 rotation, row by row. With positions outermost, the result fits the shape
            // [2, 2, dim / 2, n] that build_graph gives it.
            out.insert(out.end(), {c, -s, s, c});
        }
    }
    return out;
}

// ---- feed-forward ------------------------------------------------------------------------

AdapterMLP::AdapterMLP(int64_t dim, int64_t hidden_dim) {
    // The keys are part of the weight names. Number 1 is left out because the GELU between the two
    // layers has no weights.
    blocks["0"] = std::make_shared<Linear>(dim, hidden_dim, true);
    blocks["2"] = std::make_shared<Linear>(hidden_dim, dim, true);
}

ggml_tensor* AdapterMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = unary(*this, ctx, "0", x); // [hidden, L, B]
    h              = ggml_ext_gelu(ctx, h, true);
    return unary(*this, ctx, "2", h); // [dim, L, B]
}

// ---- block -------------------------------------------------------------------------------

LLMAdapterBlock::LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t num_heads, int64_t head_dim) {
    blocks["norm_self_attn"]  = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    blocks["self_attn"]       = std::make_shared<AnimaAttention>(model_dim, model_dim, num_heads, head_dim, "o_proj");
    blocks["norm_cross_attn"] = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    // Only this attention takes source_dim, as it reads the language model's context rather than
    // the adapter's own tokens.
    blocks["cross_attn"]      = std::make_shared<AnimaAttention>(model_dim, source_dim, num_heads, head_dim, "o_proj");
    blocks["norm_mlp"]        = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    blocks["mlp"]             = std::make_shared<AdapterMLP>(model_dim, 4 * model_dim);
}

ggml_tensor* LLMAdapterBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* source,
                                      ggml_tensor* q_pe, ggml_tensor* k_pe) {
    ggml_context* g   = ctx->ggml_ctx;
    auto self_attn    = std::static_pointer_cast<AnimaAttention>(blocks.at("self_attn"));
    auto cross_attn   = std::static_pointer_cast<AnimaAttention>(blocks.at("cross_attn"));
    auto mlp          = std::static_pointer_cast<AdapterMLP>(blocks.at("mlp"));
    // Each step normalises its input and adds its result to the unnormalised x, so the order of
    // the three steps matters. Self-attention passes no source and uses q_pe on both sides, since
    // queries and keys are the same T tokens. Cross-attention needs k_pe for the keys, whose
    // positions run over the source's length.
    x = ggml_add(g, x, self_attn->forward(ctx, unary(*this, ctx, "norm_self_attn", x), nullptr, q_pe, q_pe));
    x = ggml_add(g, x, cross_attn->forward(ctx, unary(*this, ctx, "norm_cross_attn", x), source, q_pe, k_pe));
    return ggml_add(g, x, mlp->forward(ctx, unary(*this, ctx, "norm_mlp", x))); // [model, T, B]
}

// ---- adapter -----------------------------------------------------------------------------

LLMAdapter::LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int32_t num_blocks,
                       int32_t num_heads)
    : num_blocks(num_blocks) {
    // The embeddings enter the first block without a projection, so target_dim has to equal
    // model_dim.
    blocks["embed"] = std::make_shared<Embedding>(kAdapterVocab, target_dim);
    for (int32_t j = 0; j < num_blocks; j++) {
        // The head width is an integer quotient, so model_dim should be a multiple of num_heads:
        // 1024 over 16 heads gives 64. The rotary tables passed to forward must be made for this
        // same width.
        blocks["blocks." + std::to_string(j)] =
            std::make_shared<LLMAdapterBlock>(model_dim, source_dim, num_heads, model_dim / num_heads);
    }
    blocks["out_proj"] = std::make_shared<Linear>(model_dim, target_dim, true);
    blocks["norm"]     = std::make_shared<RMSNorm>(target_dim, 1e-6f);
}

ggml_tensor* LLMAdapter::forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* target_input_ids,
                                 ggml_tensor* q_pe, ggml_tensor* k_pe) {
    GGML_ASSERT(target_input_ids != nullptr);
    ggml_tensor* ids = target_input_ids;
    // A single sequence counts as one-dimensional here, and the reshape only fixes its form as [T,
    // 1] without moving data. Ids with B > 1 pass through unchanged.
    if (ggml_n_dims(ids) == 1) {
        ids = ggml_reshape_2d(ctx->ggml_ctx, ids, ids->ne[0], 1); // [T, 1]
    }
    ggml_tensor* x = unary(*this, ctx, "embed", ids); // [target, T, B]
    for (int32_t j = 0; j < num_blocks; j++) {
        auto block = std::static_pointer_cast<LLMAdapterBlock>(blocks.at("blocks." + std::to_string(j)));
        // Only x changes from block to block; every block attends to the same source with the same
        // two tables.
        x          = block->forward(ctx, x, source, q_pe, k_pe);
    }
    x = unary(*this, ctx, "out_proj", x);
    // The final norm follows the projection, which is why it is built with target_dim.
    return unary(*this, ctx, "norm", x); // [target, T, B]
}

} // namespace Anima
