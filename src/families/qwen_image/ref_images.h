// How the Qwen Image versions size and show their reference images.
#pragma once

#include <cstdint>

#include "registry/ref_image_presets.h"

namespace QwenImage {

// The records' settings_grid (registry/ref_image_hooks.h): references on a
// 32-pixel grid; for 2.1 also within the requested image's pixel count.
void reference_grid(int32_t width, int32_t height, int64_t* budget, int64_t* multiple);
void image_21_reference_grid(int32_t width, int32_t height, int64_t* budget, int64_t* multiple);
// 2.1's adjust_params: its conditioner's vision part sees the references as
// the autoencoder takes them, whichever preset applies.
void image_21_reference_params(RefImageParams* params);

} // namespace QwenImage
