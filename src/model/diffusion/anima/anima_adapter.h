// The Anima language-model adapter: T5 token ids become queries that attend
// to each other and to the language model's hidden states through six small
// transformer blocks, then a biased projection and an RMS norm give one
// context vector per T5 token. Also the one-dimensional rotary table its
// attentions read, and the host check of the ids before the table lookup.
// Shapes in the tensor library's order: tokens [W, L, B].
#pragma once

#include <cstdint>
#include <vector>

#include "model/common/ggml_block.h"

namespace Anima {

// Rows of the adapter's embedding table: ids must lie in 0 .. kAdapterVocab - 1.
constexpr int64_t kAdapterVocab = 32128;

// True when every id indexes a row of the embedding table; otherwise logs an
// error naming the first id outside it and returns false. Callers check the
// ids with this before a graph reads them.
bool adapter_ids_in_range(const std::vector<int32_t>& ids);

// n rows of dim / 2 groups (cos a, -sin a, sin a, cos a), a = i · theta^(-2j / dim)
// with the exponent step (dim - 2) / dim / (dim / 2 - 1); empty rows for
// dim -1 .. 1. Throws std::length_error for dim < -1 or n < 0.
std::vector<float> gen_1d_rope_pe_vec(int64_t n, int32_t dim, float theta);

// "2"(GELU("0"(x))), both with bias.
class AdapterMLP : public GGMLBlock {
public:
    AdapterMLP(int64_t dim, int64_t hidden_dim);

    // x [dim, L, B] -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Pre-norm self-attention, cross-attention to the source and feed-forward.
class LLMAdapterBlock : public GGMLBlock {
public:
    LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t num_heads, int64_t head_dim);

    // x [model, T, B], source [source, S, B], q_pe [2, 2, R, T], k_pe [2, 2, R, S]
    // -> [model, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* q_pe,
                         ggml_tensor* k_pe);
};

class LLMAdapter : public GGMLBlock {
public:
    int32_t num_blocks;

    LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int32_t num_blocks, int32_t num_heads);

    // source [source, S, B], ids I32 [T] or [T, B] (every id checked with
    // adapter_ids_in_range), q_pe [2, 2, R, T], k_pe [2, 2, R, S] -> [target, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* source, ggml_tensor* target_input_ids,
                         ggml_tensor* q_pe, ggml_tensor* k_pe);
};

} // namespace Anima
