// Qwen Image 2.1's form of the Flux scheduler: its shift grows to 0.9 at
// 8192 tokens, and its last step before 0 is stretched to sigma 0.02.
#pragma once

#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

namespace QwenImage {

// VX_SCHEDULER_FLUX for Qwen Image 2.1.
std::shared_ptr<SigmaScheduler> build_2_1_flux_scheduler(int image_seq_len, VXVersion version, const char* extra);

} // namespace QwenImage
