// The Fibo 2.0 transformer: image tokens (one per latent position, then the
// reference latents' tokens) pass the noise refiner; a perceiver turns the
// first text bundle into latent tokens put in front of them; the main blocks
// run over both, the gated ones cross-attending to the other five bundles in
// turn; the final layer reads the image tokens back out. Image tokens are
// modulated by the timestep, latent and reference tokens by timestep zero.
#pragma once

#include <cstdint>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/fibo2/fibo2_blocks.h"
#include "model/diffusion/fibo2/fibo2_config.h"

namespace Fibo2 {

class Fibo2Model : public GGMLBlock {
public:
    Fibo2Config config;

    explicit Fibo2Model(Fibo2Config config);

    // x [W, H, channels, 1], timesteps [1], context [6·text_dim, T], table
    // [2, 2, R, used_latents + W·H + reference tokens], refs [Wr, Hr,
    // channels, 1] in order -> [W, H, channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* table, int64_t used_latents, const std::vector<ggml_tensor*>& refs = {});
};

} // namespace Fibo2
