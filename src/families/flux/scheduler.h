// The Flux scheduler: sigmas on the exponentially shifted flow time, the shift
// growing with the image sequence length. Flux's own scheduler id; a version
// may list its own form of it (a shift of its own, see make_scheduler).
#pragma once

#include <cstdint>
#include <memory>

#include "registry/vx_version.h"
#include "runtime/denoiser_schedulers.h"

namespace Flux {

class FluxScheduler : public SigmaScheduler {
public:
    int image_seq_len    = 0;
    int base_seq_len     = 256;
    int max_seq_len      = 4096;
    float base_shift     = 0.5f;
    float max_shift      = 1.15f;
    float shift_terminal = 0.0f;

    void parse_args(const char* extra);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// VX_SCHEDULER_FLUX with the scheduler's own shift (1.15 at 4096 tokens, no
// stretch of the last step).
std::shared_ptr<SigmaScheduler> build_scheduler(int image_seq_len, VXVersion version, const char* extra);
// A Flux scheduler whose shift reaches max_shift at max_seq_len tokens and
// whose last step before 0 is stretched to shift_terminal; the extra text is
// read after them.
std::shared_ptr<FluxScheduler> make_scheduler(int image_seq_len, int max_seq_len, float max_shift,
                                              float shift_terminal, const char* extra);

} // namespace Flux
