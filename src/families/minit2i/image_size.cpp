/*
 * Replaces whatever width and height the caller passes in; both pointers must be valid.
 */
#include "families/minit2i/image_size.h"

namespace MiniT2I {

namespace {

constexpr int32_t kImageSide = 512;

} // namespace

void fit_image_size(int32_t* width, int32_t* height) {
    *width  = kImageSide;
    *height = kImageSide;
}

} // namespace MiniT2I
