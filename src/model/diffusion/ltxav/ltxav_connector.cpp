// The LTX audio-video text connectors.

#include "model/diffusion/ltxav/ltxav_connector.h"

#include <algorithm>
#include <memory>

#include "model/diffusion/ltxav/ltxav_blocks.h"

namespace LTXAV {

namespace {

// Pads a text context with learned tokens up to a target length, then refines it in a stack of
// pre-norm self-attention layers closed by an RMS norm. The constructor registers the layers under
// numbered names, and forward looks them up by the same names. Padding comes before the first
// layer, so the rotary table and any mask given to forward must fit the padded length, not the
// incoming one.
constexpr float kConnectorNormEps = 1e-6f;

} // namespace

BasicTransformerBlock1D::BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool rope_interleaved,
                                                 bool gated) {
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, heads, dim_head, gated, rope_interleaved);
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, true);
}

// Pre-norm residual form: each sub-layer reads a normalised copy, while the running sum keeps the
// unnormalised x. The null context makes the attention take its keys and values from x itself.
ggml_tensor* BasicTransformerBlock1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table,
                                              ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    auto attn       = std::static_pointer_cast<CrossAttention>(blocks["attn1"]);
    auto ff         = std::static_pointer_cast<FeedForward>(blocks["ff"]);
    x = ggml_add(g, x, attn->forward(ctx, ggml_rms_norm(g, x, kConnectorNormEps), nullptr, mask, table, nullptr));
    return ggml_add(g, x, ff->forward(ctx, ggml_rms_norm(g, x, kConnectorNormEps))); // [D, L, B]
}

Embeddings1DConnector::Embeddings1DConnector(int64_t dim, int64_t heads, int64_t dim_head, int64_t layers,
                                             int64_t registers, bool rope_interleaved, bool gated)
    : dim(dim),
      heads(heads),
      dim_head(dim_head),
      layers(layers),
      registers(registers),
      rope_interleaved(rope_interleaved),
      gated(gated) {
    for (int64_t i = 0; i < layers; i++) {
        blocks["transformer_1d_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock1D>(dim, heads, dim_head, rope_interleaved, gated);
    }
}

int64_t Embeddings1DConnector::target_length(int64_t tokens, int64_t registers) {
    if (registers <= 0) {
        return tokens;
    }
    const int64_t at_least = std::max<int64_t>(tokens, 1024);
    // Integer division rounds up: 77 tokens with 128 registers give 1024, and 1100 tokens give
    // (1100 + 127) / 128 * 128 = 1152.
    return (at_least + registers - 1) / registers * registers;
}

void Embeddings1DConnector::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (registers > 0) {
        params["learnable_registers"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, registers);
    }
}

ggml_tensor* Embeddings1DConnector::append_registers(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto it = params.find("learnable_registers");
    if (registers <= 0 || it == params.end()) {
        return x;
    }
    const int64_t T = x->ne[1], B = x->ne[2];
    const int64_t L = target_length(T, registers);
    if (T >= L) {
        return x;
    }
    ggml_context* g  = ctx->ggml_ctx;
    ggml_tensor* reg = ggml_reshape_3d(g, it->second, dim, registers, 1);
    reg = ggml_repeat(g, reg, ggml_new_tensor_3d(g, it->second->type, dim, registers, B)); // [D, R, B]
    ggml_tensor* tiled = reg;
    // L is a multiple of the register count, so whole copies fill it exactly; L = 1024 with 128
    // registers takes 8 copies.
    for (int64_t copies = 1; copies < L / registers; copies++) {
        tiled = ggml_concat(g, tiled, reg, 1);
    }                                                             // [D, L, B]
    // The tiling is laid out from position 0 and cut at T, so with T = 77 the first appended token
    // is register 77, not register 0.
    ggml_tensor* tail = ggml_ext_slice(ctx, tiled, 1, T, L);      // [D, L - T, B]
    return ggml_concat(g, x, tail, 1);                            // [D, L, B]
}

ggml_tensor* Embeddings1DConnector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table,
                                            ggml_tensor* mask) {
    x = append_registers(ctx, x);
    for (int64_t i = 0; i < layers; i++) {
        auto block = std::static_pointer_cast<BasicTransformerBlock1D>(
            blocks["transformer_1d_blocks." + std::to_string(i)]);
        x = block->forward(ctx, x, table, mask);
    }
    return ggml_rms_norm(ctx->ggml_ctx, x, kConnectorNormEps);
}

} // namespace LTXAV
