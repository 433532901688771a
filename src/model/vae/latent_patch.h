// Space-to-depth and depth-to-space rearrangements of latent graphs: p x p
// pixel blocks folded into channels and back.
#pragma once

#include <cstdint>

#include "core/graph/ggml_extend.h"

// [W, H, C, N] -> [W/p, H/p, C*p*p, N]; channel c*p*p + ph*p + pw holds the
// pixel (w*p + pw, h*p + ph) of channel c. W and H are multiples of p.
ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t unused = 1);
// The inverse: [W, H, C, N] -> [W*p, H*p, C/(p*p), N]; C is a multiple of g*p*p.
ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t g = 1);
