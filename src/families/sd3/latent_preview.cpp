// The latent-to-RGB preview projection of the SD3 KL latent space (16 channels).
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace SD3 {

namespace {

const RgbRows<16> latent_rgb_proj = wide_table<16>({-0.0645f, 0.0177f, 0.1052f});
const float latent_rgb_bias[3]    = {0.0f, 0.0f, 0.0f};

} // namespace

const LatentProjection latent_projection =
    latent_projection_of("sd3_latent_rgb_proj", latent_rgb_proj, latent_rgb_bias);

} // namespace SD3
