/*
 * Builds the LTX2 schedule, n + 1 sigmas that end at 0. build_scheduler sets the token count and
 * then lets the extra text override the other fields; get_sigmas turns the tokens into a shift,
 * warps an even time line with it and stretches the result.
 */
#include "families/ltxav/scheduler.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace LTXAV {

void LTX2Scheduler::parse_args(const char* extra) {
    read_scheduler_args(extra, "ltx2",
                        {{"max_shift", &max_shift},
                         {"base_shift", &base_shift},
                         {"terminal", &terminal},
                         {"stretch", nullptr, nullptr, &stretch}});
}

std::vector<float> LTX2Scheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    if (n == 0) {
        return {0.0f};
    }
    // Linear in the token count: 1024 gives base_shift and 4096 gives max_shift, and counts
    // outside that range extrapolate.
    const float shift          = base_shift + (float)(tokens - 1024) * (max_shift - base_shift) / 3072.0f;
    const float e              = std::exp(shift);
    // The cap of 0.99 keeps the divisor 1 - terminal_value above 0.
    const float terminal_value = std::min(std::max(terminal, 0.0f), 0.99f);
    LOG_VERBOSE("LTX2 scheduler: tokens=%d, shift=%.4f, stretch=%d, terminal=%.4f", tokens, shift, (int)stretch,
                terminal_value);
    std::vector<float> sigmas(n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        const float x = 1.0f - (float)i / (float)n;
        sigmas[i]     = x == 0.0f ? 0.0f : exp_shift_time(e, x);
    }
    if (stretch && n >= 2) {
        // Scaling the distances from 1 by 1 / k moves sigmas[n - 1] onto the terminal: for 0.4 and
        // a terminal of 0.1, k = 0.6 / 0.9 and 1 - 0.6 / k = 0.1.
        const float k = (1.0f - sigmas[n - 1]) / (1.0f - terminal_value);
        if (k > 1e-8f) {
            for (uint32_t j = 0; j < n; ++j) {
                sigmas[j] = 1.0f - (1.0f - sigmas[j]) / k;
            }
        }
    }
    sigmas[n] = 0.0f;
    return sigmas;
}

std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion, const char* extra) {
    auto ltx2    = std::make_shared<LTX2Scheduler>();
    ltx2->tokens = image_seq_len < 1 ? 4096 : image_seq_len;
    ltx2->parse_args(extra);
    return ltx2;
}

} // namespace LTXAV
