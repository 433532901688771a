// Automatic choice of direct convolution per back-end.
#pragma once

#include <cstdint>

#include "core/probe/backend_probe.h"

// Whether direct convolution (2-D, or 3-D with three_d) should be on for the
// back-end: by back-end kind, or by a timed probe against the im2col
// construction on Vulkan devices. Logs the decision; never throws.
bool vx_probe_conv_direct(ggml_backend_t backend, bool three_d);

// Fills a probe graph with one 3x3 (x3) convolution, stride 1, padding 1:
// 2-D input F32 [size, size, C, 1] and kernel F16 [3, 3, C, C]; 3-D input F32
// [size/2, size/2, 4, C] and kernel F16 [3, 3, 3, C*C]. Inputs (input, kernel).
void build_conv_direct_probe(BackendProbeGraph& graph, bool three_d, bool direct, int64_t size, int64_t channels);

// Inputs of the convolution probe: the probe sequence rounded to F16, the
// kernel scaled by 1/sqrt(C * 9) (2-D) or 1/sqrt(C * 27) (3-D).
bool initialize_conv_probe_inputs(BackendProbeGraph& graph, bool three_d);
