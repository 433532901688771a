// The PiD network: a patch stream of joint text-image blocks fed by the
// reference latent through sigma-aware gates, and a pixel stream of small
// per-pixel tokens modulated by the final patch tokens.
#pragma once

#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/pid/pid_config.h"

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

    // One denoising evaluation: x [W0, H0, C, N] noisy image (padded right and
    // bottom to whole patches inside, cropped back at the end), timesteps [N],
    // context [context_dim, n_ctx, N] (only the first max_text_tokens count),
    // lq [w, h, lq_latent_channels, N] reference latent, sigma [N] of the
    // gates, pe_img [2, 2, hd/2, Hp·Wp], pe_txt [2, 2, hd/2, n_txt], pixel_pos
    // [pixel_dim, H·W, 1] of the padded image, pe_pixel [2, 2, pd/2, Hp·Wp]
    // -> [W0, H0, C, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* pe_img, ggml_tensor* pe_txt,
                         ggml_tensor* pixel_pos, ggml_tensor* pe_pixel);
};

} // namespace Pid
