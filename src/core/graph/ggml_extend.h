// Graph-building context and the ggml_ext_ helpers that network code uses in
// place of raw tensor-library calls: views, activations, padding, constants,
// normalisation, linear layers over every weight storage, embeddings and
// convolutions. The helpers only add nodes to the context's tensor-library
// context; nothing is computed here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extensions.h"
#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

// Names of the two one-element inputs every runner build creates first:
// F32 holding 1.0 and I32 holding 0.
#define VX_BUILD_IN_ONE "ggml_runner_build_in_tensor:one"
#define VX_BUILD_IN_ZERO_INT "ggml_runner_build_in_tensor:zero_int"

// Everything a graph-building function needs for one build. Made by the
// runner for each build (or by hand with every field left at its default and
// `ggml_ctx`, optionally `backend`, set).
struct GGMLRunnerContext {
    ggml_backend_t backend               = nullptr; // null: back-end-independent paths
    ggml_context*  ggml_ctx              = nullptr;
    ggml_cgraph*   graph                 = nullptr;
    bool           flash_attn_enabled    = false;
    bool           sage_attn_enabled     = false;
    float          linear_scale          = 0.0f; // > 0 overrides the layers' own input scale
    float          attn_scale            = 0.0f; // > 0 overrides the attention K/V scale
    bool           conv2d_direct_enabled = false;
    bool           conv3d_direct_enabled = false;
    bool           circular_x            = false;
    bool           circular_y            = false;
    ggml_tensor*   ip_adapter_tokens     = nullptr;
    float          ip_adapter_strength   = 1.0f;
    // > 0: the largest buffer graph code plans for, in place of the
    // back-end's own limit (a CPU reports none). A test hook: it lets the
    // paths that split work by buffer size run on small inputs.
    size_t         max_buffer_size_override = 0;

    std::shared_ptr<WeightAdapter>                     weight_adapter;
    std::vector<std::pair<ggml_tensor*, std::string>>* debug_tensors = nullptr;

    std::function<ggml_tensor*(const std::string&)>       get_cached_tensor;
    std::function<void(const std::string&, ggml_tensor*)> cache_tensor;
    std::function<void(ggml_tensor*, const void*)>        set_backend_tensor_data;

    // Rotate-and-quantise nodes of this build by (input, group).
    std::map<std::pair<ggml_tensor*, int>, ggml_tensor*> convrot_cache;
};

// ---- views, activations, padding, constants, normalisation --------------------------

ggml_tensor* ggml_ext_cont(GGMLRunnerContext* ctx, ggml_tensor* x);
// Output axis i is input axis p[i].
ggml_tensor* ggml_ext_torch_permute(GGMLRunnerContext* ctx, ggml_tensor* x, int p0, int p1, int p2, int p3);
// [start, end) along the axis; negative bounds count from the end.
ggml_tensor* ggml_ext_slice(GGMLRunnerContext* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end,
                            bool make_contiguous = true);
std::vector<ggml_tensor*> ggml_ext_chunk(GGMLRunnerContext* ctx, ggml_tensor* x, int num, int64_t dim,
                                         bool make_contiguous = true);
// SwiGLU over the two halves of axis 0; gate_first: SiLU of the first half.
ggml_tensor* ggml_ext_silu_act(GGMLRunnerContext* ctx, ggml_tensor* x, bool gate_first = true);
// (4 tanh(g/4)) sigmoid(g) (25 tanh(a/25)); without a gate, a and g are the halves of axis 0.
ggml_tensor* ggml_ext_situ(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gate = nullptr);
ggml_tensor* ggml_ext_scale(GGMLRunnerContext* ctx, ggml_tensor* x, float factor, bool in_place = false);
ggml_tensor* ggml_ext_gelu(GGMLRunnerContext* ctx, ggml_tensor* x, bool in_place = false);
ggml_tensor* ggml_ext_gelu_quick(GGMLRunnerContext* ctx, ggml_tensor* x, bool in_place = false);
ggml_tensor* ggml_ext_pad_ext(GGMLRunnerContext* ctx, ggml_tensor* x, int lp0, int rp0, int lp1, int rp1, int lp2,
                              int rp2, int lp3, int rp3, bool circular_x = false, bool circular_y = false);
ggml_tensor* ggml_ext_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int p0, int p1, int p2 = 0, int p3 = 0,
                          bool circular_x = false, bool circular_y = false);
// Rows of `row_bytes` bytes that one buffer of the context's back-end holds:
// its default buffer type's maximum size (or the context's override) rounded
// down to the type's alignment, divided by the row size; at least 1. 0 when
// the context has no back-end (nothing to plan for).
int64_t ggml_ext_rows_per_buffer(GGMLRunnerContext* ctx, size_t row_bytes);
// Pairwise rounds of concatenation; the list is left holding the result alone.
ggml_tensor* ggml_ext_vec_concat(GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& xs, int dim);
// Constants need the build-in input tensors in ggml_ctx.
ggml_tensor* ggml_ext_full(GGMLRunnerContext* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_zeros(GGMLRunnerContext* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_ones(GGMLRunnerContext* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_zeros_like(GGMLRunnerContext* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_cast_f32(GGMLRunnerContext* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_repeat_4d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t ne0, int64_t ne1, int64_t ne2,
                                int64_t ne3);
ggml_tensor* ggml_ext_repeat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shape);
ggml_tensor* ggml_ext_layer_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                 float eps = 1e-05f);
ggml_tensor* ggml_ext_group_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                 int num_groups = 32, float eps = 1e-06f);
ggml_tensor* ggml_ext_timestep_embedding(GGMLRunnerContext* ctx, ggml_tensor* timesteps, int dim,
                                         int max_period = 10000, float time_factor = 1.0f);

// ---- linear layers and embeddings ----------------------------------------------------

// Bits of the back-ends on which a layer's products accumulate in 32 bits.
enum : uint32_t {
    VX_PREC_F32_VULKAN = 1u << 0,
    VX_PREC_F32_ROCM   = 1u << 1,
};

bool ggml_ext_force_prec_f32(GGMLRunnerContext* ctx, bool force, uint32_t backend_bits);
// f8 weights become BF16 unless the (non-CPU) back-end multiplies them itself.
ggml_tensor* ggml_ext_prepare_linear_weight(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x, bool force_prec);
ggml_tensor* ggml_ext_linear(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                             bool force_prec = false, float scale = 1.0f);

ggml_tensor* ggml_ext_prepare_i8_input(GGMLRunnerContext* ctx, ggml_tensor* x);
// One node per (input, group) within a build; null when the operation rejects x.
ggml_tensor* ggml_ext_quantize_i8_convrot(GGMLRunnerContext* ctx, ggml_tensor* x, int group);
// Null when the int8 operation rejects its operands.
ggml_tensor* ggml_ext_linear_i8_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w,
                                           ggml_tensor* weight_scale, ggml_tensor* b, int group, float scale = 1.0f);
ggml_tensor* ggml_ext_mul_mat_i8_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x,
                                            ggml_tensor* weight_scale, ggml_tensor* b, int group,
                                            ggml_tensor* input_scale = nullptr);
ggml_tensor* ggml_ext_linear_w4_convrot(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* scale0,
                                        ggml_tensor* scale1, ggml_tensor* scale2, ggml_tensor* b, VXW4Kind kind,
                                        int group, float scale = 1.0f);
ggml_tensor* ggml_ext_mul_mat_w4_convrot(GGMLRunnerContext* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* scale0,
                                         ggml_tensor* scale1, ggml_tensor* scale2, ggml_tensor* b, VXW4Kind kind,
                                         int group);
// ids [a, b] -> [dim, a, b]; an I8 table needs its scale (one value or one per row).
ggml_tensor* ggml_ext_embedding(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* ids,
                                ggml_tensor* table_scale = nullptr, int group = 0);
// Custom-node function of the int8 embedding; userdata is the group.
void ggml_ext_get_rows_i8(ggml_tensor* dst, int ith, int nth, void* userdata);

// ---- convolutions ----------------------------------------------------------------------

// x [L, C_in, N], w [K, C_in/groups, C_out] -> [L_out, C_out, N]
ggml_tensor* ggml_ext_conv_1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1,
                              int p0 = 0, int d0 = 1, int64_t groups = 1, bool f32_im2col = false);
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, int s0, int p0, int d0, bool f32_im2col);
// x [W, H, C_in, N], w [KW, KH, C_in/groups, C_out] -> [W_out, H_out, C_out, N]
ggml_tensor* ggml_ext_conv_2d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1,
                              int s1 = 1, int p0 = 0, int p1 = 0, int d0 = 1, int d1 = 1, bool direct = false,
                              bool circular_x = false, bool circular_y = false, float scale = 1.0f);
// Splits input channels, filters and bias (may be null) into `groups` equal
// parts, runs `conv` on each part and joins the results along channels.
ggml_tensor* ggml_ext_per_group(
    GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int groups,
    const std::function<ggml_tensor*(ggml_tensor* x, ggml_tensor* w, ggml_tensor* b)>& conv);
ggml_tensor* ggml_ext_conv_2d_grouped(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                      int groups, int s0 = 1, int s1 = 1, int p0 = 0, int p1 = 0, int d0 = 1,
                                      int d1 = 1, bool direct = false, bool circular_x = false,
                                      bool circular_y = false, float scale = 1.0f);
// x [W, H, D, C_in*N], w [KW, KH, KD, C_in*C_out] -> [W_out, H_out, D_out, C_out*N]
ggml_tensor* ggml_ext_conv_3d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int64_t in_channels,
                              int s0 = 1, int s1 = 1, int s2 = 1, int p0 = 0, int p1 = 0, int p2 = 0, int d0 = 1,
                              int d1 = 1, int d2 = 1, bool prec_f32 = false, bool direct = false, float scale = 1.0f,
                              bool try_2d = false);
// The same convolution (dilation 1) as a node of the context's back-end's own
// 3-D convolution kernel, which never unfolds its input; null when no kernel
// of that back-end takes it (the caller then builds another way).
ggml_tensor* ggml_ext_conv_3d_kernel(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                     int64_t in_channels, int s0, int s1, int s2, int p0, int p1, int p2,
                                     float scale = 1.0f);
// The anti-aliased periodic activation of x [T, C] (F32) as one node when the
// context's back-end has a kernel for it, else null: each channel row
// up-sampled 2x by the transposed convolution with `up_filter` [K] (edges
// replicated, cropped back to 2T samples, gain 2), then y + sin(y·e^alpha)² /
// (e^beta + eps) with `log_alpha` and `log_beta` [C], then filtered by
// `down_filter` [Kd] with stride 2 over replicated edges: [T, C].
ggml_tensor* ggml_ext_resampled_snake(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* up_filter,
                                      ggml_tensor* down_filter, ggml_tensor* log_alpha, ggml_tensor* log_beta,
                                      float eps);

// ---- attention, rotary embedding and modulation ------------------------------------------

// q [H·D, L_q, N], k and v [H_kv·D, L_k, N]; pre-split (skip_reshape): q [D, L_q, H·N],
// k [D, L_k, H_kv·N], v [D, H_kv, L_k, N]. The mask is added to the scores
// [L_k, L_q, H·N]. Keys and values are scaled by kv_scale on the flash and sage
// paths (undone on the output). Result [H·D, L_q, N].
ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask = nullptr, bool skip_reshape = false,
                                    bool flash = false, float kv_scale = 1.0f, bool* flash_used = nullptr);
ggml_tensor* ggml_ext_sage_attn(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                                ggml_sage_attn_mode mode);
// x [D, H, L, N], pe F32 [2, 2, R, L] (2x2 matrix per position and frequency);
// the first 2R values of each head are rotated. Result [D, L, H·N].
ggml_tensor* ggml_ext_rope_apply(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved);
// x + x·scale (+ shift); never null.
ggml_tensor* ggml_ext_modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);
