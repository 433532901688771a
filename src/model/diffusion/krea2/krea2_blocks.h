// The normalisation, attention and feed-forward blocks of the Krea2
// transformer, shared by its text-fusion stage and its single-stream blocks.
// Shapes in the tensor library's order: tokens [C, L, N], heads [Hd, H, L, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Krea2 {

// RMS norm over dimension 0 times (1 + "scale"): a stored scale of zeros is
// a plain RMS norm. A weight adapter may patch the scale under the name
// prefix + "scale.weight".
class KreaRMSNorm : public UnaryBlock {
public:
    int64_t     dim;
    float       eps;
    std::string prefix; // full dotted name followed by "."

    KreaRMSNorm(int64_t dim, float eps);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [dim, ...] -> same shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Self-attention with fewer key/value heads than query heads (each run of
// heads / kv_heads consecutive query heads shares one key/value head),
// per-head RMS norms of queries and keys ("qknorm.qnorm", "qknorm.knorm"),
// an optional rotary table, and the result gated by sigmoid("gate"(x))
// before the output projection "wo". No biases.
class KreaAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t heads;
    int64_t kv_heads;
    int64_t head_dim; // dim / heads, 0 without heads

    KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps);

    // Refuses head counts that do not divide the width, or the query heads
    // into key/value groups, naming the projection's weight.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [dim, L, N]; pe [2, 2, R, L] (R <= head_dim / 2 rotated pairs,
    // adjacent channels) or null; additive mask or null -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
    // q [head_dim, heads, L, N], k and v [head_dim, kv_heads, L, N] -> [dim, L, N].
    ggml_tensor* attention_no_rope(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask);
};

// "down"(silu("gate"(x)) · "up"(x)), no biases.
class KreaSwiGLU : public UnaryBlock {
public:
    int64_t dim;
    int64_t hidden;

    KreaSwiGLU(int64_t dim, int64_t multiplier);

    // (2·dim / 3) · multiplier, rounded up to a multiple of 128.
    static int64_t hidden_width(int64_t dim, int64_t multiplier);

    // x [dim, L, N] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

} // namespace Krea2
