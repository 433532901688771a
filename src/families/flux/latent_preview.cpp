// The latent-to-RGB preview projection of the Flux-type KL latent space (16
// channels), which other families' records share.
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace Flux {

namespace {

const RgbRows<16> latent_rgb_proj = wide_table<16>({-0.041168f, 0.019917f, 0.097253f});
const float latent_rgb_bias[3]    = {0.0246f, -0.006937f, -0.008089f};

} // namespace

const LatentProjection latent_projection =
    latent_projection_of("flux_latent_rgb_proj", latent_rgb_proj, latent_rgb_bias);

} // namespace Flux
