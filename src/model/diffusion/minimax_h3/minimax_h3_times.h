// Flow times of one ZoduRuv-U3 evaluation: the sampler time t, the time r the
// step lands on, and both re-shifted from the sampler's flow shift to the one
// the network was trained with; plus the row interpolation of a learned time
// table. Host only.
#pragma once

#include <cstdint>
#include <vector>

namespace MiniMaxH3 {

// Sigma grid of the six PDD steps: the image checkpoints' distilled schedule
// (their denoiser's sigmas) and the rows of their PDD heads.
constexpr float pdd_sigmas[7] = {1.0f, 0.9675237f, 0.8875485f, 0.75f, 0.5327739f, 0.23200887f, 0.0f};

struct StepTimes {
    float t       = 0.f;  // sampler time in [1e-6, 1]
    float r       = 0.f;  // landing time (t without two times)
    float sigma_t = 0.f;  // t under the model's shift
    float sigma_r = 0.f;
};

// timestep in [0, 1000]; sigma_next is used only when two_time, NaN or
// infinite meaning none (then r = t, with a warning).
StepTimes step_times(float timestep, float sampler_shift, float model_shift, bool two_time, float sigma_next);

// Rows of a learned table of `rows` rows around each time: lower, lower + 1
// and the fraction between them.
struct TableRows {
    std::vector<int32_t> lower;
    std::vector<int32_t> upper;
    std::vector<float> fractions;
};
TableRows table_rows(const std::vector<float>& times, int64_t rows);

}  // namespace MiniMaxH3
