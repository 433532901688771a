// The Z-Image transformer: the latent's patch tokens and the caption's tokens
// are each refined on their own (a modulated noise refiner, an unmodulated
// context refiner), then pass together through the main joint blocks; the
// image tokens are projected back to a latent-shaped, negated prediction.
// Token counts are padded to multiples of 32 with learned filler tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/z_image_blocks.h"
#include "model/diffusion/z_image_config.h"

namespace ZImage {

// Channels of the control latent the control branch reads.
constexpr int64_t CONTROL_IN_CHANNELS = 33;

class ZImageModel : public GGMLBlock {
public:
    ZImageConfig config;
    // The control branch's blocks by name; empty without the branch.
    std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks;
    bool    control_enabled            = false;
    int32_t control_num_layers         = 0;
    int32_t control_num_refiner_layers = 0;

    ZImageModel(ZImageConfig config, const TensorStorageMap& tensor_storage_map);

    // "cap_pad_token" and "x_pad_token" [hidden], F32, then the control blocks.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Why a control latent of `control_shape` cannot go with a latent of
    // `x_shape` (and reference latents when `has_refs`); empty when it can.
    std::string control_refusal(const int64_t* x_ne, const int64_t* control_ne, bool has_refs) const;

    // x [W, H, in_channels, N], timesteps [N], context [cap_feat_dim, Lt, N],
    // pe [2, 2, head_dim/2, Lp + Ip] for the padded caption and image token
    // counts, control_latent [W, H, 33, N] or null -> [W, H, out_channels, N].
    // A control latent the model cannot take is refused with an error line
    // naming the failed condition and null, before any node is added.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents = {},
                         ggml_tensor* control_latent = nullptr, float control_strength = 1.0f);

    // img_tokens [in_channels·p², Limg, N] -> [p²·out_channels, Limg, N].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                              ggml_tensor* context, ggml_tensor* pe, ggml_tensor* control_tokens = nullptr,
                              float control_strength = 1.0f);

private:
    std::shared_ptr<JointTransformerBlock> block(const std::string& name);
};

} // namespace ZImage
