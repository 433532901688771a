// The interpolation an interpolating latent upscaler applies (the "Latent ..."
// hires upscalers), shared by the image and video hires passes.
#pragma once

#include <optional>

#include "core/tensor/interpolate.h"
#include "veltrix.h"

namespace vx {

struct LatentInterpolation {
    ops::InterpolateMode mode;
    bool antialias;
};

// The interpolation of an interpolating latent upscaler; nullopt for the
// others (none, the pixel-space ones and a learned model).
std::optional<LatentInterpolation> latent_interpolation(vx_hires_upscaler_t upscaler);

} // namespace vx
