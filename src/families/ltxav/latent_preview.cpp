// The latent-to-RGB preview projection of the LTX video latent space (128 channels).
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace LTXAV {

namespace {

const RgbRows<128> latent_rgb_proj = wide_table<128>({-0.02938f, -0.036252f, -0.029139f});
const float latent_rgb_bias[3]     = {0.043849f, 0.020109f, 0.015029f};

} // namespace

const LatentProjection latent_projection =
    latent_projection_of("ltxav_latent_rgb_proj", latent_rgb_proj, latent_rgb_bias);

} // namespace LTXAV
