// The MOSS-Image transformer: the text features projected and refined by two
// text-only blocks, then image and text tokens in one sequence through the
// joint blocks, all modulated by one shared projection of the timestep
// embedding; the image tokens projected back to latent channels.
#pragma once

#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/moss_image/moss_image_blocks.h"
#include "model/diffusion/moss_image/moss_image_config.h"

namespace MOSSImage {

class Model : public GGMLBlock {
public:
    MOSSImageConfig config;

    explicit Model(const MOSSImageConfig& config);

    // x [W, H, channels, 1], t_features [timestep_freq_dim, 1, 1], text
    // [text_dim, L_txt, 1], pe [2, 2, head_dim/2, W·H + L_txt] (image tokens
    // first); the joint blocks listed in skip_layers are left out
    // -> [W, H, channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t_features, ggml_tensor* text,
                         ggml_tensor* pe, const std::vector<int>& skip_layers);
};

} // namespace MOSSImage
