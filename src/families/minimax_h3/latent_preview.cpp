// The latent-to-RGB preview projection of the ZoduRuv-U3 group's latent
// space (24 channels).
#include "families/latent_projection_tables.h"
#include "families/model_families.h"

namespace MiniMaxH3 {

namespace {

const RgbRows<24> latent_rgb_proj = wide_table<24>({0.198199f, 0.11585f, 0.079298f});
const float latent_rgb_bias[3]    = {0.07777f, -0.01581f, -0.065614f};

} // namespace

const LatentProjection latent_projection =
    latent_projection_of("minimax_latent_rgb_proj", latent_rgb_proj, latent_rgb_bias);

} // namespace MiniMaxH3
