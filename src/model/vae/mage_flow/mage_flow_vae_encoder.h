// The encoder of the Mage autoencoder: an image in [-1, 1] becomes latent
// moments (mean, then log-variance) at one sixteenth of its width and height.
// Non-overlapping 16 x 16 patches are embedded and pass two plain DiCo
// blocks; the result, fused with the projection of an all-zero latent,
// runs through the modulated trunk at timestep 0, so the encoder computes a
// fixed function of the image.
#pragma once

#include "model/common/ggml_block.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"

namespace MageFlowVAE {

class DConvEncoder : public UnaryBlock {
public:
    explicit DConvEncoder(const MageFlowVAEConfig& config = {});

    // x [W, H, 3, N] -> [W/16, H/16, 2·latent, N] (both rounded down: the last
    // W mod 16 columns and H mod 16 rows are not read). W and H are at least 16.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    MageFlowVAEConfig config_;
};

} // namespace MageFlowVAE
