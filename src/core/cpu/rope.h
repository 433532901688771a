// CPU kernels of "vx.rope_apply.v1" (rotary embedding with a table of 2x2
// matrices; the position axis moves in front of the head axis) and of the
// fused run RMS_NORM -> MUL by a weight vector -> rotary embedding.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

struct Bodies;

struct RopeJob {
    const ggml_tensor* rope   = nullptr; // the rotary node
    const ggml_tensor* norm   = nullptr; // the RMS_NORM node (fused only)
    const ggml_tensor* weight = nullptr; // the MUL's other source (fused only)
    const Bodies*      bodies = nullptr;
};

// Registers "vx.rope_apply.cpu.v1" and "vx.rms_norm_mul_rope.cpu.v1" for the device.
void register_rope(ggml_backend_dev_t device);

bool rope_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
// 3 when nodes i .. i+2 are RMS_NORM, MUL by a weight vector and a rotary node
// reading the product; else 0.
int         rope_fusion_match(ggml_backend_dev_t device, ggml_cgraph* graph, int i, void* user);
ggml_status rope_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes, void* state,
                         void* user);

// Per-thread function handed to the CPU parallel procedure (job: a RopeJob);
// node is the rotary node, whose data receives the output.
void rope_compute(ggml_tensor* node, int ith, int nth, void* job);

} // namespace vx_cpu
