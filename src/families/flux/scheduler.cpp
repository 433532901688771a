/*
 * Builds the sigma list for Flux sampling: a shift derived from the image length bends an even
 * time grid, and an optional stretch then sets the last non-zero sigma.
 */
#include "families/flux/scheduler.h"

#include <cmath>

#include "core/log.h"

namespace Flux {

void FluxScheduler::parse_args(const char* extra) {
    read_scheduler_args(extra, "flux", {{"base_shift", &base_shift}, {"max_shift", &max_shift}});
}

std::vector<float> FluxScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    // Linear in the token count: 256 tokens give 0.5, 2176 give 0.825 and 4096 give 1.15 with the
    // defaults. Nothing clamps it, so longer images go above max_shift.
    const float mu = base_shift + (float)(image_seq_len - base_seq_len) * (max_shift - base_shift) /
                                      (float)(max_seq_len - base_seq_len);
    LOG_VERBOSE("Flux scheduler: image_seq_len=%d, steps=%u, mu=%.3f, shift_terminal=%.3f", image_seq_len, n, mu,
                shift_terminal);
    if (n == 0) {
        return {1.0f};
    }
    const float e = std::exp(mu);
    std::vector<float> sigmas(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float x = 1.0f - (float)i / (float)n;
        sigmas[i]     = x <= 0.0f ? 0.0f : exp_shift_time(e, x);
    }
    if (n != 1 && shift_terminal > 0.0f) {
        // k is chosen so that sigmas[n - 1] lands on shift_terminal: 0.3 with terminal 0.1 gives k
        // = 0.7 / 0.9, and 1 - 0.7 / k = 0.1. A sigma of 1 stays 1. One step is excluded because
        // its only sigma is 1, making k zero.
        const float k = (1.0f - sigmas[n - 1]) / (1.0f - shift_terminal);
        if (k > 0.0f && std::isfinite(k)) {
            for (uint32_t j = 0; j < n; ++j) {
                sigmas[j] = 1.0f - (1.0f - sigmas[j]) / k;
            }
        }
    }
    sigmas[n] = 0.0f;
    return sigmas;
}

std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion, const char* extra) {
    auto flux           = std::make_shared<FluxScheduler>();
    flux->image_seq_len = image_seq_len;
    flux->parse_args(extra);
    return flux;
}

std::shared_ptr<FluxScheduler> make_scheduler(int image_seq_len, int max_seq_len, float max_shift,
                                              float shift_terminal, const char* extra) {
    auto flux            = std::make_shared<FluxScheduler>();
    flux->image_seq_len  = image_seq_len;
    flux->max_seq_len    = max_seq_len;
    flux->max_shift      = max_shift;
    flux->shift_terminal = shift_terminal;
    // Parsed last, so a max_shift in the text wins over the argument.
    flux->parse_args(extra);
    return flux;
}

} // namespace Flux
