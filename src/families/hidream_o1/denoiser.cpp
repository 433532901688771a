// How HiDream O1's sampling starts.
#include "families/hidream_o1/denoiser.h"

namespace HiDreamO1 {

float start_noise_scale(float eta) {
    return eta;
}

} // namespace HiDreamO1
