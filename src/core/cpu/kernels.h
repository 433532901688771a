// All CPU kernels of the program, registered together for one device.
#pragma once

#include "ggml-backend.h"

namespace vx_cpu {

// Registers the int8, 4-bit, rotary and modulation kernels for the device,
// in that order, then, on the CPU device itself, the OpenBLAS product, the
// unfold, 3-D convolution, resampled activation and group normalisation
// kernels.
// Registering a device twice aborts: callers register once.
void register_extensions(ggml_backend_dev_t device);

} // namespace vx_cpu
