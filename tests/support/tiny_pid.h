// The widths of the tiny PiD set of scripts/make_tiny_models.py ("pid"): the
// library builds this network at fixed sizes, so a test that loads the set
// registers these through the network override ("PiD").
#pragma once

#include "model/diffusion/pid/pid_config.h"

namespace vx_test {

// Width 64 in four heads, feed-forward 96, pixel tokens 4 wide with a 32-wide
// patch attention in two heads, one pixel block, a 32-wide text context (the
// patch blocks come from the files: at least one).
inline Pid::PixelDiTConfig tiny_pid_widths() {
    Pid::PixelDiTConfig c;
    c.hidden_size          = 64;
    c.num_heads            = 4;
    c.patch_mlp_hidden_dim = 96;
    c.pixel_dim            = 4;
    c.pixel_attn_dim       = 32;
    c.pixel_num_heads      = 2;
    c.patch_depth          = 1;
    c.pixel_depth          = 1;
    c.context_dim          = 32;
    return c;
}

} // namespace vx_test
