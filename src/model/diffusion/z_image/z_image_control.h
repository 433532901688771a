// The block of the Z-Image control branch. It runs beside the network's own
// blocks on a stream made from the control latent and, after each pass,
// hands out a hint ("after_proj" of the new stream) that the network adds to
// its own stream. The first block may also take the network's stream in
// through "before_proj".
// Shapes in the tensor library's order: tokens [D, L, N], heads [Hd, H, L, N].
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"

namespace ZImage {

class ZImageControlTransformerBlock : public GGMLBlock {
public:
    int32_t layer_id;
    bool    has_before_proj;
    int64_t dim;
    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool    qk_norm;

    // Children: "attention" (to_q, to_k, to_v, to_out.0 without biases, and
    // norm_q / norm_k over a head with q/k norm), "feed_forward" (w1, w2, w3),
    // the RMS norms "attention_norm1", "ffn_norm1", "attention_norm2",
    // "ffn_norm2", "adaLN_modulation.0" (min(dim, 256) -> 4·dim), "after_proj"
    // and, when asked for, "before_proj" (dim -> dim, with biases).
    ZImageControlTransformerBlock(int32_t layer_id, int64_t dim, int64_t head_dim, int64_t num_heads,
                                  int64_t num_kv_heads, int64_t multiple_of, float ffn_dim_multiplier, float norm_eps,
                                  bool qk_norm, bool has_before_proj, bool norm_affine, float qk_norm_eps);

    // c [D, L, N], pe [2, 2, R/2, L], skip [D, L, N] (read only by block 0
    // with "before_proj", where it must be given), t_emb [min(D, 256), N]
    // -> (hint, new stream), both [D, L, N].
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* c, ggml_tensor* pe,
                                                  ggml_tensor* skip, ggml_tensor* t_emb);

    // Full attention over the L tokens of h [D, L, N] (the split JointAttention
    // form, its norms named norm_q / norm_k) -> [D, L, N].
    ggml_tensor* forward_attention(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* pe);
};

} // namespace ZImage
