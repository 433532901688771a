// The widths of the tiny Ideogram 4 set of scripts/make_tiny_models.py
// ("ideogram4"): the library builds this network at fixed sizes, so a test that
// loads the set registers these through the network override ("ideogram4").
#pragma once

#include "model/diffusion/ideogram4/ideogram4_config.h"

namespace vx_test {

// Width 256 in two heads, SwiGLU 512, modulation 64, text tokens of thirteen
// stacked 32-wide language-model layers (the layer count comes from the files).
inline Ideogram4::Ideogram4Config tiny_ideogram4_widths() {
    Ideogram4::Ideogram4Config c;
    c.emb_dim           = 256;
    c.num_heads         = 2;
    c.intermediate_size = 512;
    c.adaln_dim         = 64;
    c.llm_cond_dim      = 13 * 32;
    return c;
}

} // namespace vx_test
