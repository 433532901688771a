// The gated delta-net token mixer of the Qwen3.5 linear-attention layers: a
// short causal convolution, the gated delta rule over a per-head state (one
// operation of the tensor library over the whole sequence, from a zero
// state), a gated RMS norm and the output projection.
#pragma once

#include <cstdint>
#include <string>

#include "model/te/llm.h"

namespace LLM {

class Qwen35DeltaNet : public UnaryBlock {
public:
    int32_t head_dim;    // d: width of query, key and value heads
    int32_t num_k_heads; // Hk
    int32_t num_v_heads; // Hv
    int32_t conv_dim;    // d·(Hv + 2·Hk)
    int32_t conv_kernel; // K
    bool    a_direct;    // "A" (negative) instead of "A_log"; key heads shared by modulo

    explicit Qwen35DeltaNet(const LLMConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [hidden_size, T, 1] -> [hidden_size, T, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace LLM
