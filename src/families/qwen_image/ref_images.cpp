// How the Qwen Image versions size and show their reference images.
#include "families/qwen_image/ref_images.h"

namespace QwenImage {

void reference_grid(int32_t, int32_t, int64_t*, int64_t* multiple) {
    *multiple = 32;
}

void image_21_reference_grid(int32_t width, int32_t height, int64_t* budget, int64_t* multiple) {
    *multiple = 32;
    *budget   = int64_t{width} * height;
}

void image_21_reference_params(RefImageParams* params) {
    params->vlm_use_vae_input = true;
}

} // namespace QwenImage
