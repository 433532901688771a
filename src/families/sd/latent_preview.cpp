// The latent-to-RGB preview projections of the SD family's KL latent spaces
// (4 channels): SD 1.x / 2.x and SDXL.
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace SD {

namespace {

const RgbRows<4> sd1_latent_rgb_proj = {{
    {0.337366f, 0.216344f, 0.257386f},
    {0.165636f, 0.386828f, 0.046994f},
    {-0.267803f, 0.237036f, 0.223517f},
    {-0.178022f, -0.200862f, -0.678514f},
}};
const float sd1_latent_rgb_bias[3] = {-0.017478f, -0.055834f, -0.105825f};

const RgbRows<4> sdxl_latent_rgb_proj = {{
    {0.258303f, 0.27764f, 0.329699f},
    {-0.299701f, 0.105446f, 0.014194f},
    {0.050522f, 0.186163f, -0.143257f},
    {-0.211938f, -0.149892f, -0.080036f},
}};
const float sdxl_latent_rgb_bias[3] = {0.144381f, -0.033313f, 0.007061f};

} // namespace

const LatentProjection sd1_latent_projection =
    latent_projection_of("sd_latent_rgb_proj", sd1_latent_rgb_proj, sd1_latent_rgb_bias);
const LatentProjection sdxl_latent_projection =
    latent_projection_of("sdxl_latent_rgb_proj", sdxl_latent_rgb_proj, sdxl_latent_rgb_bias);

} // namespace SD
