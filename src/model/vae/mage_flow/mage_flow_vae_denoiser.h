// The diffusion decoder of the Mage autoencoder: a pixel-space denoiser
// conditioned on the latent, evaluated once on an all-zero noisy image at
// timestep 0, whose output is the decoded image. A trunk of modulated DiCo
// blocks runs at latent resolution (one cell per 16 x 16 patch); a narrow
// per-pixel head, modulated per pixel by conditions from the trunk, turns
// each pixel's latent features and the cosine basis of its place in the
// patch into its three values.
#pragma once

#include "model/common/ggml_block.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"

namespace MageFlowVAE {

// Layer norm "in_ln" modulated by shift, scale and gate from
// "adaLN_modulation.1" over SiLU of the conditions, then "mlp.0", SiLU,
// "mlp.2", gated and added to x. Width kPixelWidth.
class MLPResBlock : public GGMLBlock {
public:
    MLPResBlock();

    // x and SiLU of the conditions [32, P, T] -> [32, P, T]; every one of the
    // P·T vectors has its own modulation.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* silu_y);
};

class DConvDenoiser : public GGMLBlock {
public:
    explicit DConvDenoiser(const MageFlowVAEConfig& config = {});

    // z [w, h, latent, N] and the patch basis B [64, 256, 1] (element (f, p) is
    // basis value f of pixel p) -> the image [16w, 16h, 3, N], nominally in
    // [-1, 1]. Pixel p of the patch of cell (col, row) lands at
    // (16·col + p mod 16, 16·row + p div 16).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis);

private:
    MageFlowVAEConfig config_;
};

} // namespace MageFlowVAE
