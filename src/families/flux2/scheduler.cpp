/*
 * Derives a shift mu from sequence length and step count, then sends evenly spaced times from 1 to
 * 0 through the exponential shift.
 */
#include "families/flux2/scheduler.h"

#include <cmath>

#include "core/log.h"

namespace Flux2 {

std::vector<float> Flux2Scheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    const float length = (float)image_seq_len;
    const float m200   = 0.00016927f * length + 0.45666665f;
    const float m10    = 0.000087380955f * length + 1.8983333f;
    // Below 4301 the line runs through both fits: n = 200 gives m200, n = 10 gives m200 - (m200 -
    // m10) = m10. From 4301 on the step count no longer matters.
    const float mu     = image_seq_len < 4301 ? m200 + ((float)n - 200.0f) * (m200 - m10) / 190.0f : m200;
    LOG_VERBOSE("Flux2 scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, mu);
    // Leaves before the loop divides by n.
    if (n == 0) {
        return {1.0f};
    }
    const float e = std::exp(mu);
    std::vector<float> sigmas(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float x = 1.0f - (float)i / (float)n;
        sigmas[i]     = x <= 0.0f ? 0.0f : x >= 1.0f ? 1.0f : exp_shift_time(e, x);
    }
    sigmas[n] = 0.0f;
    return sigmas;
}

std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion, const char*) {
    auto flux2           = std::make_shared<Flux2Scheduler>();
    flux2->image_seq_len = image_seq_len;
    return flux2;
}

} // namespace Flux2
