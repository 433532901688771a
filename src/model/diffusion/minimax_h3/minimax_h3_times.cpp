/*
 * Converts a sampler timestep into noise levels on the sampler's and the model's schedules, and
 * turns times into row pairs and fractions for interpolating a learned table.
 */
#include "model/diffusion/minimax_h3/minimax_h3_times.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace MiniMaxH3 {

namespace {

// Undo the sampler's shift, apply the model's.
float reshift(float t, float sampler_shift, float model_shift) {
    // With t = 0.75, sampler shift 3 and model shift 1, u = 0.75 / 1.5 = 0.5 and the result is
    // 0.5. The ends 0 and 1 map to themselves.
    const float u = t / (sampler_shift + (1.f - sampler_shift) * t);
    return model_shift * u / (1.f + (model_shift - 1.f) * u);
}

}  // namespace

StepTimes step_times(float timestep, float sampler_shift, float model_shift, bool two_time, float sigma_next) {
    StepTimes s;
    // The lower bound keeps t usable as a divisor.
    s.t       = std::clamp(timestep / 1000.f, 1e-6f, 1.f);
    s.sigma_t = reshift(s.t, sampler_shift, model_shift);
    s.r       = s.t;
    s.sigma_r = s.sigma_t;
    if (two_time) {
        if (!std::isfinite(sigma_next)) {
            LOG_WARN("two-time checkpoint without a step endpoint; using r = t");
        } else {
            s.r       = std::clamp(sigma_next, 0.f, 1.f);
            s.sigma_r = reshift(s.r, sampler_shift, model_shift);
        }
    }
    return s;
}

TableRows table_rows(const std::vector<float>& times, int64_t rows) {
    TableRows out;
    for (float tau : times) {
        const float x       = std::clamp(tau, 0.f, 1.f) * static_cast<float>(rows - 1);
        // Capping at rows - 2 keeps the upper row inside the table, which needs at least two rows.
        // With 5 rows, 0.3 gives rows 1 and 2 with fraction 0.2, and 1.0 gives rows 3 and 4 with
        // fraction 1.
        const int64_t lower = std::min(static_cast<int64_t>(std::floor(x)), rows - 2);
        out.lower.push_back(static_cast<int32_t>(lower));
        out.upper.push_back(static_cast<int32_t>(lower + 1));
        out.fractions.push_back(x - static_cast<float>(lower));
    }
    return out;
}

}  // namespace MiniMaxH3
