/*
 * Builds a falling noise schedule from the step index alone, straight or curved as the parsed
 * arguments say. For n > 0 it returns n + 1 values ending in zero.
 */
#include "families/llada_image/scheduler.h"

#include <cmath>

namespace LLaDAImage {

void LLaDAImageScheduler::parse_args(const char* extra) {
    read_scheduler_args(extra, "llada_image", {{"uniform", nullptr, nullptr, &uniform}});
}

std::vector<float> LLaDAImageScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    if (n == 0) {
        return {1.0f};
    }
    std::vector<float> sigmas;
    for (uint32_t i = 0; i < n; ++i) {
        const float r = (float)i / (float)n;
        if (uniform) {
            sigmas.push_back(1.0f - r);
        } else {
            // Starting at 0.001, the curve keeps noise high for longer: halfway (r = 0.5) sigma is
            // about 0.66, against 0.5 when uniform.
            const float u = 0.001f + 0.999f * r;
            sigmas.push_back(1.0f - std::pow(1.0f - std::pow(1.0f - std::pow(u, 1.17f), 0.8f), 1.1f));
        }
    }
    sigmas.push_back(0.0f);
    return sigmas;
}

std::shared_ptr<SigmaScheduler> build_scheduler(int, VXVersion, const char* extra) {
    auto llada = std::make_shared<LLaDAImageScheduler>();
    llada->parse_args(extra);
    return llada;
}

} // namespace LLaDAImage
