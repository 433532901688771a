// The timesteps the LTX-AV network takes under a denoise mask.
#include "families/ltxav/timesteps.h"

#include "core/log.h"

namespace LTXAV {

std::vector<float> cell_timesteps(const std::vector<float>& timesteps, const vx::Tensor<float>& latent,
                                  const vx::Tensor<float>& denoise_mask) {
    if (timesteps.empty()) {
        return {};
    }
    if (denoise_mask.empty() || latent.dim() < 4 || denoise_mask.dim() < 4) {
        return timesteps;
    }
    const vx::TensorShape& ls = latent.shape(); // [W, H, T, C]
    const vx::TensorShape& ms = denoise_mask.shape(); // [W, H, T, channels]
    if (ls[0] != ms[0] || ls[1] != ms[1] || ls[2] != ms[2] || ms[3] <= 0) {
        LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
        return timesteps;
    }
    // Channel 0 (and trailing index 0) of the mask: its first W * H * T values,
    // column fastest, then row, then frame.
    const size_t count = (size_t)(ms[0] * ms[1] * ms[2]);
    std::vector<float> result(count);
    const float t       = timesteps.front();
    const float* values = denoise_mask.values().data();
    for (size_t i = 0; i < count; i++) {
        result[i] = values[i] * t;
    }
    return result;
}

} // namespace LTXAV
