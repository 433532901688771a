// The image size MiniT2I generates: its network was trained on 512x512
// images only, so every request is set to that size.
#pragma once

#include <cstdint>

namespace MiniT2I {

// Sets the request's size to 512x512.
void fit_image_size(int32_t* width, int32_t* height);

} // namespace MiniT2I
