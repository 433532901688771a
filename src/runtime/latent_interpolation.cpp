/*
 * Maps a hires upscaler choice to an interpolation mode and an antialias flag through one
 * stateless switch, so another interpolating upscaler needs its own case here.
 */
#include "runtime/latent_interpolation.h"

namespace vx {

std::optional<LatentInterpolation> latent_interpolation(vx_hires_upscaler_t upscaler) {
    switch (upscaler) {
        case VX_HIRES_UPSCALER_LATENT: return LatentInterpolation{ops::InterpolateMode::Bilinear, false};
        case VX_HIRES_UPSCALER_LATENT_NEAREST: return LatentInterpolation{ops::InterpolateMode::Nearest, false};
        case VX_HIRES_UPSCALER_LATENT_NEAREST_EXACT:
            return LatentInterpolation{ops::InterpolateMode::NearestExact, false};
        case VX_HIRES_UPSCALER_LATENT_ANTIALIASED: return LatentInterpolation{ops::InterpolateMode::Bilinear, true};
        case VX_HIRES_UPSCALER_LATENT_BICUBIC: return LatentInterpolation{ops::InterpolateMode::Bicubic, false};
        case VX_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED:
            return LatentInterpolation{ops::InterpolateMode::Bicubic, true};
        // Every value without a case above ends here, so callers must test the optional before
        // reading it.
        default: return std::nullopt;
    }
}

} // namespace vx
