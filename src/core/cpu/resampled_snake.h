// CPU kernel of "vx.resampled_snake.v1", the anti-aliased periodic activation
// of the audio vocoders in one pass: per channel row, the 2x up-sampling as two
// polyphase filters (the replicated edges and the crop folded into clamped
// input indices), the periodic activation, and the stride-2 low-pass filter
// (its replicated edges again clamped indices), all in F32.
//
// Work items are chunks of a fixed number of output samples of one channel;
// each thread takes a contiguous run of items. A chunk recomputes the few
// activated samples its neighbours also read, so every output is computed the
// same way whatever the thread count and the results do not depend on it.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Registers "vx.resampled_snake.cpu.v1" for the device.
void register_resampled_snake(ggml_backend_dev_t device);

bool        resampled_snake_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status resampled_snake_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes,
                                    void* state, void* user);

} // namespace vx_cpu
