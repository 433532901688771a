// The small blocks every Flux-family transformer is composed of: the
// modulation block that turns a conditioning vector into shift, scale and gate
// terms, the two-layer embedders of timesteps, guidance and pooled text, the
// RMS norm with its "scale" parameter and the query/key norm built from it,
// and the approximator that produces every modulation term of a pruned
// (Chroma-type) model at once. Flux.3 and Hunyuan Video reuse them.
// Shapes in the tensor library's order: vectors [hidden, N], tokens [C, L, N].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Flux {

// One modulation triple; a null handle means absent.
struct ModulationOut {
    ggml_tensor* shift = nullptr; // [hidden, N], added after scaling
    ggml_tensor* scale = nullptr; // [hidden, N], the input is multiplied by 1 + scale
    ggml_tensor* gate  = nullptr; // [hidden, N], multiplies a branch before the residual add
};

// The construction error of a block whose widths (read from a model file)
// cannot build it: a runtime error "flux: unsupported model: " + condition.
void require_shape(bool ok, const std::string& condition);

// modulate(x, shift, scale) = x · (1 + scale) + shift, with per-item terms
// [hidden, N] applied to every token of x [hidden, L, N]; shift may be null.
ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);
// x [hidden, L, N] times the per-item gate [hidden, N].
ggml_tensor* gated(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gate);
// Slice j of a pruned-modulation tensor [hidden, N, K]: the view [hidden, N].
ggml_tensor* modulation_slice(GGMLRunnerContext* ctx, ggml_tensor* mods, int64_t j);

// "lin": Linear(dim, dim · 6 (double form) or dim · 3 (single form), bias).
class Modulation : public GGMLBlock {
public:
    bool is_double;
    int  multiplier; // 6 or 3

    Modulation(int64_t dim, bool is_double, bool bias = true);

    // vec [hidden, N] -> always two entries: shift, scale, gate of chunks
    // 0-2 and, in the double form, of chunks 3-5 (the single form's second
    // entry is all null). The chunks are views of one contiguous tensor.
    std::vector<ModulationOut> forward(GGMLRunnerContext* ctx, ggml_tensor* vec);
};

// "out_layer"(silu("in_layer"(x))).
class MLPEmbedder : public UnaryBlock {
public:
    MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias = true);

    // x [in, ...] -> [hidden, ...]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// rms_norm over axis 0 times the F32 parameter "scale" [hidden].
class RMSNorm : public UnaryBlock {
public:
    int64_t     hidden_size;
    float       eps;
    std::string prefix;

    explicit RMSNorm(int64_t hidden_size, float eps = 1e-6f);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "query_norm" and "key_norm": RMS norms over one head (eps 1e-6).
class QKNorm : public GGMLBlock {
public:
    explicit QKNorm(int64_t head_dim);

    ggml_tensor* query_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* key_norm(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "in_proj" to 5120 (`inner_dim`), five residual steps x += "layers.i"("norms.i"(x)),
// "out_proj" to the model width. Every position is processed independently.
class ChromaApproximator : public GGMLBlock {
public:
    const int64_t inner_dim; // 5120 whatever the model width
    const int     n_layers = 5;

    ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t inner_dim = 5120);

    // x [in, N, K] -> [out, N, K]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace Flux
