// The attention of the Anima transformer and its language-model adapter:
// projections, per-head RMS norms on queries and keys, an optional rotation
// by host tables, and an output projection whose name differs between the
// main blocks ("output_proj") and the adapter ("o_proj").
// Shapes in the tensor library's order: tokens [W, L, B], heads [d, h, L, B].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace Anima {

class AnimaAttention : public GGMLBlock {
public:
    int64_t     num_heads;
    int64_t     head_dim;
    std::string out_proj_name;

    AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                   const std::string& out_proj_name);

    // x [query_dim, Lq, B]; context [context_dim, Lk, B] or null (x attends to
    // itself); rotary tables [2, 2, R, L] or null. A single table rotates both
    // sides; none rotates nothing. -> [query_dim, Lq, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context = nullptr,
                         ggml_tensor* q_pe = nullptr, ggml_tensor* k_pe = nullptr);
};

} // namespace Anima
