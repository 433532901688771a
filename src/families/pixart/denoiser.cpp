// The discrete-time noise schedule of PixArt.
#include "families/pixart/denoiser.h"

#include "runtime/denoiser.h"

namespace PixArt {

void linear_beta_alphas_cumprod(float* alphas_cumprod, int count) {
    calculate_alphas_cumprod_linear_beta(alphas_cumprod, 0.0001f, 0.02f, count);
}

} // namespace PixArt
