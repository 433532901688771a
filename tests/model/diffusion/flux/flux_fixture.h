// Metadata-only catalogues of tiny Flux-family networks, from which the
// runner detects a network of hidden width 128 in one head (the rotary
// table's width), one double and one single block and a 32-wide text context.
#pragma once

#include <map>
#include <string>

#include "ggml.h"
#include "model/diffusion/flux/flux_model.h"
#include "support/block_catalogue.h"

namespace flux_test {

inline const std::string kPrefix = "model.diffusion_model";

inline TensorStorageMap tiny_catalogue(VXVersion version) {
    Flux::FluxConfig c    = Flux::FluxConfig::preset(version);
    c.hidden_size         = 128;
    c.num_heads           = 1;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.context_in_dim      = 32;
    c.guidance_embed      = version == VERSION_FLUX;
    return vx_test::block_catalogue(Flux::Flux(c), kPrefix);
}


} // namespace flux_test
