// How the ZoduRuv-U3 network finds its reference latents.
#include "families/minimax_h3/ref_images.h"

#include <cstdint>

namespace MiniMaxH3 {

void image_reference_blocks(size_t count, std::vector<ReferenceBlock>* blocks) {
    for (size_t i = 0; i < count; ++i) {
        blocks->push_back({0, static_cast<int32_t>(i), -1});
    }
}

} // namespace MiniMaxH3
