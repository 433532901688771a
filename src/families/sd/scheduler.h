// The Align-Your-Steps scheduler: noise levels tuned for the SD UNets, picked
// by the UNet a version is built on and resampled to the step count.
#pragma once

#include <cstdint>
#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

class AYSScheduler : public SigmaScheduler {
public:
    VXVersion version = VERSION_COUNT;
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// VX_SCHEDULER_AYS.
std::shared_ptr<SigmaScheduler> build_ays_scheduler(int image_seq_len, VXVersion version, const char* extra);
