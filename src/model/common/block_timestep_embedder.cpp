// The LTX timestep embedder.

#include "model/common/block_timestep_embedder.h"

namespace LTXAV {

// Turns a batch of timesteps into vectors of the hidden width, passing a fixed sinusoid through
// two Linear layers with a SiLU between them.
TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int32_t frequency_embedding_size)
    : frequency_embedding_size(frequency_embedding_size) {
    blocks["linear_1"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true, true);
    blocks["linear_2"] = std::make_shared<Linear>(hidden_size, hidden_size, true, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    auto linear_1 = std::static_pointer_cast<Linear>(blocks["linear_1"]);
    auto linear_2 = std::static_pointer_cast<Linear>(blocks["linear_2"]);

    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, t, frequency_embedding_size, 10000, 1.0f);
    ggml_tensor* h = linear_1->forward(ctx, e);
    // The first layer's output has no other reader, so it may be overwritten. The embedding e is
    // left as it was.
    h              = ggml_silu_inplace(ctx->ggml_ctx, h);
    return linear_2->forward(ctx, h);
}

} // namespace LTXAV
