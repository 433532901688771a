/*
 * Turns step counts and timesteps into noise levels between 1 and 0, bending an even grid by a
 * shift. A finite shift wins; otherwise default_shift applies, which get_sigmas works out anew
 * from the image size. t_to_sigma reads the same member, so its results depend on the last
 * get_sigmas call.
 */
#include "families/ming_image/denoiser.h"

#include <cmath>

#include "core/log.h"
#include "core/records/config_records.h"

namespace MingImage {

MingImageFlowDenoiser::MingImageFlowDenoiser(float shift, float default_shift)
    : DiscreteFlowDenoiser(shift), default_shift(default_shift) {}

float MingImageFlowDenoiser::sigma_min() { return 0.0f; }
float MingImageFlowDenoiser::sigma_max() { return 1.0f; }

float MingImageFlowDenoiser::t_to_sigma(float t) {
    const float s = std::isfinite(shift) ? shift : default_shift;
    const float u = (t + 1.0f) / 1000.0f;
    return s == 1.0f ? u : shift_flow_time(s, u);
}

std::vector<float> MingImageFlowDenoiser::get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler,
                                                     VXVersion version, const char* extra) {
    const float tokens = (float)image_seq_len / 4.0f;
    // Set ahead of the scheduler branch, so it is updated for every scheduler. A sequence length
    // of 4096 is 1024 tokens, giving exp(0.63), about 1.88.
    default_shift      = tokens >= 4096.0f ? std::exp(1.35f) : std::exp(0.5f + (tokens - 256.0f) * 0.65f / 3840.0f);
    if (scheduler != VX_SCHEDULER_DISCRETE) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, extra);
    }
    if (n == 0) {
        return {};
    }
    const float s = std::isfinite(shift) ? shift : default_shift;
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        // A single step has its own case because n - 1 would be a zero divisor.
        float x = n == 1 ? 1.0f : 1.0f - (float)i / (float)(n - 1);
        if (s != 1.0f) {
            x = s * x / (1.0f + (s - 1.0f) * x);
        }
        sigmas.push_back(x);
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in Ming-Image FLOW mode");
    return std::make_shared<MingImageFlowDenoiser>(vx::kFloatNotSet, 3.8574257f);
}

} // namespace MingImage
