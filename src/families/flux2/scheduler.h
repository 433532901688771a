// The Flux.2 scheduler: the exponentially shifted flow time, its shift fitted
// to the image sequence length and the step count.
#pragma once

#include <cstdint>
#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

namespace Flux2 {

class Flux2Scheduler : public SigmaScheduler {
public:
    int image_seq_len = 0;
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// VX_SCHEDULER_FLUX2.
std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion version, const char* extra);

} // namespace Flux2
