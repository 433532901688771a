// CPU kernel of a group normalisation with its per-channel scale and shift:
// the library's GROUP_NORM node of x [W, H, C, N] (F32, packed) followed by
// a MUL by w and an ADD of b, both [1, 1, C, 1] F32 (the reshapes of the
// two vectors may sit between them), computed in one step. The statistics
// are the library's (sums in double, the variance around the mean) and
// every output is ((x - mean) * scale) * w + b rounded step by step as the
// three nodes round it.
#pragma once

#include "ggml-backend.h"

namespace vx_cpu {

// Registers "vx.group_norm_affine.cpu.v1" for the device.
void register_group_norm(ggml_backend_dev_t device);

} // namespace vx_cpu
