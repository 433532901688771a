// The Ming-Image flow denoiser: its default shift follows the token count of
// the last sigma list it built.
#pragma once

#include <limits>
#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

namespace MingImage {

// Shift +infinity means "not set": default_shift (from the token count of the
// last get_sigmas call) applies.
class MingImageFlowDenoiser : public DiscreteFlowDenoiser {
public:
    float default_shift = 3.8574257f; // exp(1.35)

    explicit MingImageFlowDenoiser(float shift         = std::numeric_limits<float>::infinity(),
                                   float default_shift = 3.8574257f);

    float sigma_min() override;
    float sigma_max() override;
    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// VX_PRED_MING_IMAGE_FLOW: shift not set, default exp(1.35).
std::shared_ptr<Denoiser> build_flow_denoiser(const DenoiserInputs& inputs);

} // namespace MingImage
