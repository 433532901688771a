// The latent-to-RGB preview projection of the Flux.2-type KL latent space:
// 32 channels patched 2x2 into the 128 of the diffusion latents. Other
// families' records share it.
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace Flux2 {

namespace {

const RgbRows<32> latent_rgb_proj = wide_table<32>({0.000736f, -0.008385f, -0.01971f});
const float latent_rgb_bias[3]    = {-0.028738f, -0.098463f, -0.107619f};

} // namespace

const LatentProjection latent_projection =
    latent_projection_of("flux2_latent_rgb_proj", latent_rgb_proj, latent_rgb_bias, 2);

} // namespace Flux2
