// The latent-to-RGB preview projection of the Qwen Image 2.1 latent space (64
// channels, with an alpha row: its previews are RGBA).
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace QwenImage {

namespace {

const RgbRows<64> image_21_latent_rgb_proj             = wide_table<64>({0.008605f, 0.012195f, -0.003213f});
const float image_21_latent_rgb_bias[3]                = {-0.043293f, -0.02696f, -0.119867f};
const std::array<float, 64> image_21_latent_alpha_proj = {-0.041624f};
const float image_21_latent_alpha_offset               = 0.87126815f;

} // namespace

const LatentProjection image_21_latent_projection =
    latent_projection_of("qwen21_latent_rgb_proj", image_21_latent_rgb_proj, image_21_latent_rgb_bias, 1,
                         image_21_latent_alpha_proj.data(), image_21_latent_alpha_offset);

} // namespace QwenImage
