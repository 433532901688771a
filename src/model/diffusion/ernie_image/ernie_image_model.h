// The Ernie Image transformer: image patch tokens and projected text tokens in
// one sequence through identical single-stream blocks that share one set of
// modulation vectors computed from the timestep; the image tokens projected
// back to a latent-shaped prediction.
#pragma once

#include "model/common/ggml_block.h"
#include "model/diffusion/ernie_image/ernie_image_blocks.h"
#include "model/diffusion/ernie_image/ernie_image_config.h"

namespace ErnieImage {

class ErnieImageModel : public GGMLBlock {
public:
    ErnieImageConfig config;

    explicit ErnieImageModel(ErnieImageConfig config);

    bool has_text_proj() const { return config.text_in_dim != config.hidden_size; }

    // x [W, Hh, C, B], timesteps [B], context [T, L, B], pe [r, 1, n + L, 2]
    // (n = (W / p)·(Hh / p)) -> [W, Hh, Co, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

} // namespace ErnieImage
