// The routed feed-forward layers of the mixture-of-experts LLMs: every layer
// of GPT-OSS, and the layers of LLaDA2 / Bailing past their dense ones. Only
// the experts a token chooses are multiplied (the indexed matrix product).
#pragma once

#include <cstdint>
#include <string>

#include "model/te/llm.h"

namespace LLM {

// Router with bias, soft-max over the k best logits, gate/up experts with
// biases and the clamped SwiGLU, down experts with biases.
class GPTOSSMLP : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool    fused_gate_up = false; // fixed by init_params

    explicit GPTOSSMLP(const LLMConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [hidden_size, L, N] -> [hidden_size, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Sigmoid router whose bias (and group-limited mask) steers the choice only,
// an optional second router for image tokens, SwiGLU experts without biases,
// and a shared expert.
class LLaDA2MoEMLP : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t moe_intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    int64_t n_group;
    int64_t topk_group;
    float   routed_scaling_factor;
    bool    has_image_gate;
    bool    fused_gate_up = false; // fixed by init_params

    explicit LLaDA2MoEMLP(const LLMConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [hidden_size, L, N]; image_mask: one value per token (1 image, 0
    // text), needed only with the image router.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask = nullptr);
    // Additive mask [E, T] that keeps the experts of each token's topk_group
    // best groups (group score: its two best scores; ties with the last kept
    // group are kept too) and pushes the others to -1e30.
    ggml_tensor* group_limited_mask(GGMLRunnerContext* ctx, ggml_tensor* scores, int64_t T);
};

} // namespace LLM
