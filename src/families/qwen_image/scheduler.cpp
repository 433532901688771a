/*
 * Builds the shared Flux scheduler with this model's constants; the version argument is not used.
 */
#include "families/qwen_image/scheduler.h"

#include "families/flux/scheduler.h"

namespace QwenImage {

std::shared_ptr<SigmaScheduler> build_2_1_flux_scheduler(int image_seq_len, VXVersion, const char* extra) {
    return Flux::make_scheduler(image_seq_len, 8192, 0.9f, 0.02f, extra);
}

} // namespace QwenImage
