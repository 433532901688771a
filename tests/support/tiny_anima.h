// The widths of the tiny Anima set of scripts/make_tiny_models.py ("anima"):
// the library builds this network at fixed sizes, so a test that loads the set
// registers these through the network override.
#pragma once

#include "model/diffusion/anima/anima_config.h"

namespace vx_test {

// The transformer 64 wide in two heads of 32 (rotary axes 12, 10, 10) over a
// 32-wide context, and its adapter: one block, two heads, over 32-wide
// language-model states (the block count comes from the files).
inline Anima::AnimaConfig tiny_anima_widths() {
    Anima::AnimaConfig c;
    c.hidden_size    = 64;
    c.num_heads      = 2;
    c.head_dim       = 32;
    c.axes_dim       = {12, 10, 10};
    c.context_dim    = 32;
    c.llm_dim        = 32;
    c.adapter_blocks = 1;
    c.adapter_heads  = 2;
    return c;
}

} // namespace vx_test
