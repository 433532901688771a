// The PiD network: a patch stream of joint text-image blocks fed by the
// reference latent through sigma-aware gates, and a pixel stream of small
// per-pixel tokens modulated by the final patch tokens.
#pragma once

#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/pid_config.h"

namespace Pid {

// Children "pixel_embedder", "s_embedder", "t_embedder", "y_embedder",
// "patch_blocks.<i>", "pixel_blocks.<i>", "final_layer", "lq_proj" and, with
// the pit head, "pit_lq_gate"; own F32 parameter "y_pos_embedding"
// [hidden, max_text_tokens, 1].
class PixelDiT : public GGMLBlock {
public:
    PixelDiTConfig config;

    explicit PixelDiT(const PixelDiTConfig& config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
};

} // namespace Pid
