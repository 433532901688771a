// Identity injection into a Flux image: image tokens attend to a short
// sequence of id tokens; the caller scales the result by the id weight and
// adds it to the image tokens.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace Flux {

// "norm1" (id tokens) and "norm2" (image tokens): affine layer norms, eps
// 1e-5; "to_q", "to_kv" (keys, then values) and "to_out" without biases.
class PuLIDPerceiverAttentionCA : public GGMLBlock {
public:
    int64_t dim;
    int64_t dim_head;
    int64_t heads;
    int64_t kv_dim;
    int64_t inner_dim; // dim_head · heads

    PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim);

    // id tokens [kv_dim, T, N], image tokens [dim, L, N] -> [dim, L, N].
    // Attention never takes the flash path, whatever the context says.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_tokens, ggml_tensor* image_tokens);
};

} // namespace Flux
