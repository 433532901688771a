// Projection of a vision encoder's image embedding into a video
// transformer's hidden width (Wan's "img_emb", Hunyuan Video's "vision_in").
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace WAN {

// Optional positional table "emb_pos" (in_dim, flf_pos_tokens), then
// LayerNorm "proj.0", Linear "proj.1", GELU, Linear "proj.3", LayerNorm "proj.4".
class MLPProj : public GGMLBlock {
public:
    int64_t in_dim;
    int64_t flf_pos_tokens; // rows of "emb_pos"; 0: no table

    MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_tokens = 0);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x (in_dim, L, N) -> (out_dim, L, N). The table is added to the first
    // min(L, flf_pos_tokens) token rows; any further rows pass unchanged.
    // An embedding of another width, or without tokens, throws a runtime
    // error (caught by the runner's compute).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace WAN
