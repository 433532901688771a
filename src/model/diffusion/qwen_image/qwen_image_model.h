// The Qwen-Image transformer: the latent and any reference latents cut into
// patch tokens and joined, then a stack of two-stream blocks over image and
// text tokens, the modulated output norm and the projection back to patches;
// only the latent's own tokens come back, cropped to its size. A latent
// [W, H, F, C·N] whose fourth extent is not 1 is a stack of F frames (the
// layered form).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/qwen_image/qwen_image_blocks.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"

namespace QwenImage {

class QwenImageModel : public GGMLBlock {
public:
    QwenImageConfig config;

    // Children in this order: "time_text_embed" (`time_embed` when given,
    // else a projection of its own, with the additional condition when the
    // configuration asks for it), "txt_norm", "img_in", "txt_in",
    // "transformer_blocks.<i>", "norm_out", "proj_out".
    explicit QwenImageModel(QwenImageConfig config,
                            std::shared_ptr<QwenTimestepProjEmbeddings> time_embed = nullptr);

    // x [W, H, C, N] (image) or [W, H, F, C·N] (frames; the batch is
    // addition_t_cond's length), timesteps [N], addition_t_cond I32 [N] or
    // null, context [joint_attention_dim, Lt, N], pe the rotary table of text,
    // latent and reference tokens in that order, ref_latents [Wr, Hr, C, 1]
    // each, modulate_index [tokens of x and references, N] (0 for the
    // latent's, 1 for the references') exactly with zero_cond_t -> x's shape
    // with out_channels channels.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* addition_t_cond,
                         ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents = {},
                         ggml_tensor* modulate_index = nullptr);

    // img [in_channels, Li, N] patch tokens -> [p²·out_channels, Li, N].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps,
                              ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                              ggml_tensor* modulate_index = nullptr);
};

} // namespace QwenImage
