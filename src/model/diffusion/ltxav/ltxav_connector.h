// The text connectors of the LTX audio-video transformer: a small stack of
// self-attention layers that refines one stream's text context after
// extending it with learned register tokens to a fixed length.
//
// Token streams are [D, tokens, batch].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/block.h"
#include "model/common/ggml_block.h"

namespace LTXAV {

// RMS-normalised self-attention with a rotary table, then a GELU
// feed-forward (inner width 4·D), each added to its input.
class BasicTransformerBlock1D : public GGMLBlock {
public:
    BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool rope_interleaved, bool gated);

    // x [D, L, B], table for queries and keys or null, mask null or additive -> [D, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, ggml_tensor* mask);
};

class Embeddings1DConnector : public GGMLBlock {
public:
    int64_t dim;
    int64_t heads;
    int64_t dim_head;
    int64_t layers;
    int64_t registers;
    bool rope_interleaved;
    bool gated;

    Embeddings1DConnector(int64_t dim, int64_t heads, int64_t dim_head, int64_t layers, int64_t registers,
                          bool rope_interleaved, bool gated);

    // The length a context of `tokens` tokens is extended to: the next
    // multiple of `registers` from max(tokens, 1024) on; `tokens` itself
    // without registers.
    static int64_t target_length(int64_t tokens, int64_t registers);

    // "learnable_registers", F32 [D, registers], when there are registers.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [D, T, B] -> [D, L, B]: position p >= T holds register p mod R; x
    // itself when it is already long enough or there are no registers.
    ggml_tensor* append_registers(GGMLRunnerContext* ctx, ggml_tensor* x);

    // x [D, T, B] -> [D, L, B]: registers, the layers, a weightless RMS norm.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, ggml_tensor* mask);
};

} // namespace LTXAV
