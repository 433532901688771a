// The Lens transformer: one image token per latent position, text tokens from
// stacked hidden-state layers of a language model (each layer normalised on
// its own before the shared input projection), double-stream blocks over both,
// and the image stream projected back to a latent-shaped prediction.
#pragma once

#include "model/common/ggml_block.h"
#include "model/diffusion/lens/lens_blocks.h"
#include "model/diffusion/lens/lens_config.h"

namespace Lens {

class LensModel : public GGMLBlock {
public:
    LensConfig config;

    explicit LensModel(LensConfig config);

    // x [W, H, in_channels, N], timesteps [N], context [S·L, T, N], table
    // [2, 2, axes_dim_sum / 2, H·W + T] -> [W, H, patch_size²·out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* table);
};

} // namespace Lens
