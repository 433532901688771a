// The LLaDA-Image scheduler: sigmas on its warped time curve, or evenly
// spaced (uniform=true in the extra text).
#pragma once

#include <cstdint>
#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

namespace LLaDAImage {

class LLaDAImageScheduler : public SigmaScheduler {
public:
    bool uniform = false;

    void parse_args(const char* extra);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// VX_SCHEDULER_LLADA_IMAGE.
std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion version, const char* extra);

} // namespace LLaDAImage
