/*
 * Turns one progress value per step into two timestep tables, a leading (secondary) stream and a
 * lagging (primary) one held back by delta_t. get_sigmas has to run first: it fills the four
 * parallel lists that step_timesteps reads and that the sampling loop matches its levels against.
 * Each call replaces all four.
 */
#include "families/flux2/denoiser.h"

#include <algorithm>

#include "core/log.h"
#include "runtime/denoiser_schedulers.h"

namespace SefiImage {

namespace {

// 1000 - trunc(clamp(v, 0, 1) * 999): a timestep 1..1000 (NaN counts as 0).
int sefi_timestep(float v) {
    const float clamped = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
    return 1000 - std::min(std::max((int)(clamped * 999.0f), 0), 999);
}

} // namespace

SefiFlowDenoiser::SefiFlowDenoiser(float shift, float delta_t, float alpha)
    : FluxFlowDenoiser(shift), delta_t(delta_t), alpha(alpha) {}

std::vector<float> SefiFlowDenoiser::get_sigmas(uint32_t n, int, vx_scheduler_t, VXVersion, const char* extra) {
    secondary_sigmas.clear();
    primary_sigmas.clear();
    secondary_timesteps.clear();
    primary_timesteps.clear();
    read_scheduler_args(extra, "sefi", {{"sefi_alpha", &alpha}, {"sefi_delta_t", &delta_t}});
    for (uint32_t i = 0; i <= n; ++i) {
        float d = n == 0 ? 0.0f : (float)i / (float)n;
        if (alpha != 1.0f) {
            // Warps progress with both ends fixed: alpha 2 sends 0.5 to 1 / 1.5 = 0.667.
            d = alpha * d / (1.0f + (alpha - 1.0f) * d);
        }
        // w runs on to 1 + delta_t so that the late stream also finishes. With d 0.5 and delta_t
        // 0.1, w is 0.55: secondary is 1000 - 549 = 451 and primary 1000 - 449 = 551.
        const float w       = d * (1.0f + delta_t);
        const int secondary = sefi_timestep(std::min(w, 1.0f));
        const int primary   = sefi_timestep(w - delta_t);
        secondary_timesteps.push_back((float)secondary);
        primary_timesteps.push_back((float)primary);
        secondary_sigmas.push_back((float)secondary / 1000.0f);
        primary_sigmas.push_back((float)primary / 1000.0f);
    }
    LOG_VERBOSE("SefiFlowDenoiser: built %u-step dual schedule (alpha=%.2f delta_t=%.2f)", n, alpha, delta_t);
    return primary_sigmas;
}

bool SefiFlowDenoiser::step_timesteps(int step, std::vector<float>* timesteps) const {
    const size_t count = primary_timesteps.size();
    if (count > 0 && secondary_timesteps.size() >= count) {
        // Steps count from 1, so step 1 reads entry 0; values outside the list clamp to its ends.
        const size_t k = (size_t)std::clamp<long long>(step, 1, (long long)count);
        *timesteps     = {secondary_timesteps[k - 1], primary_timesteps[k - 1]};
    }
    return true;
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in SeFi-Image dual-time FLOW mode");
    return std::make_shared<SefiFlowDenoiser>(3.0f, 0.1f, 1.0f);
}

} // namespace SefiImage
