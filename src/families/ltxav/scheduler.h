// The LTX-2 scheduler: the exponentially shifted flow time, its shift set by
// the token count, the schedule stretched so that its last step before 0
// lands on a terminal sigma.
#pragma once

#include <cstdint>
#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

namespace LTXAV {

class LTX2Scheduler : public SigmaScheduler {
public:
    int tokens       = 4096;
    float max_shift  = 2.05f;
    float base_shift = 0.95f;
    bool stretch     = true;
    float terminal   = 0.1f;

    void parse_args(const char* extra);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// VX_SCHEDULER_LTX2: the image sequence length as the token count (4096 without one).
std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion version, const char* extra);

} // namespace LTXAV
