// How the ZoduRuv-U3 network finds its reference latents.
#pragma once

#include <cstddef>
#include <vector>

#include "core/records/condition_records.h"

namespace MiniMaxH3 {

// The record's reference_blocks (registry/ref_image_hooks.h): one image block
// per reference latent, in reference order.
void image_reference_blocks(size_t count, std::vector<ReferenceBlock>* blocks);

} // namespace MiniMaxH3
