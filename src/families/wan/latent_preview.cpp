// The latent-to-RGB preview projections of the Wan video latent spaces: Wan
// 2.1 (16 channels, which other families' records share) and Wan 2.2 (48).
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace WAN {

namespace {

const RgbRows<16> wan21_latent_rgb_proj = wide_table<16>({0.015123f, -0.148418f, 0.479828f});
const float wan21_latent_rgb_bias[3]    = {-0.27027f, -0.234976f, -0.456853f};
const RgbRows<48> wan22_latent_rgb_proj = wide_table<48>({0.017126f, -0.02723f, -0.019257f});
const float wan22_latent_rgb_bias[3]    = {0.01316f, -0.096492f, -0.071323f};

} // namespace

const LatentProjection wan21_latent_projection =
    latent_projection_of("wan_21_latent_rgb_proj", wan21_latent_rgb_proj, wan21_latent_rgb_bias);
const LatentProjection wan22_latent_projection =
    latent_projection_of("wan_22_latent_rgb_proj", wan22_latent_rgb_proj, wan22_latent_rgb_bias);

} // namespace WAN
