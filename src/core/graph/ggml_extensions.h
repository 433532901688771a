// The program's own graph operations, registered with the tensor library's
// extension layer: their attribute records, result inference, and the
// describe functions kernels use to validate a node and decode it.
#pragma once

#include "ggml-ext.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>

// ---- attribute records (stored in the node, layouts are fixed) ------------------------

// "vx.rope_apply.v1"
struct VXRopeAttributes {
    int32_t interleaved; // 1 pairwise rotation, 0 half-split
};

// "vx.linear_i8.v1" flags
enum : uint32_t {
    VX_I8_INPUT_QUANTIZED   = 1u << 0, // input is a rotate-and-quantise output
    VX_I8_HAS_INPUT_SCALE   = 1u << 1,
    VX_I8_HAS_WEIGHT_SCALE  = 1u << 2,
    VX_I8_HAS_BIAS          = 1u << 3,
    VX_I8_FLAGS_MAX         = 15,
};

// "vx.linear_i8.v1"
struct VXI8Attributes {
    int64_t  ne1, ne2, ne3; // output extents 1, 2 and 3
    int32_t  group;
    uint32_t flags;
};

// "vx.quantize_i8_convrot.v1"
struct VXConvrotAttributes {
    int32_t group;
};

enum VXW4Kind : int32_t {
    VX_W4_CHANNEL_SCALE = 1, // one scale per output channel
    VX_W4_CODEBOOK      = 2, // 16-entry codebook with channel and relative (f8) scales
};

// "vx.linear_w4_convrot.v1"
struct VXW4Attributes {
    int64_t ne1, ne2, ne3; // output extents 1, 2 and 3
    int32_t kind;          // VXW4Kind
    int32_t has_bias;      // 0 or 1
};

enum ggml_sage_attn_mode : int32_t {
    GGML_SAGE_ATTN_MODE_0     = 0,
    GGML_SAGE_ATTN_MODE_1     = 1,
    GGML_SAGE_ATTN_MODE_2     = 2,
};

// "vx.sage_attn.v1"
struct VXSageAttentionParams {
    float   scale; // positive
    int32_t mode;  // ggml_sage_attn_mode
};

// "vx.sol_attn.v1"
struct VXSolAttentionParams {
    float scale; // positive
    float value;
};

// "vx.window_attn.v1"
struct VXWindowAttentionParams {
    int32_t grid_dim0;
    int32_t grid_dim1;
    int32_t heads;
    int32_t n_levels;       // 1 to 4
    int16_t window_dim0[4]; // per level
    int16_t window_dim1[4]; // per level
    int32_t mode;           // 0 (even windows) or 1
};

// "vx.conv_3d.v1": a 3-D convolution of x [W, H, D, C·N] (F32) by the kernel
// w [KW, KH, KD, C·OC] (F16 or F32) into [OW, OH, OD, OC·N] (F32), plus the
// bias [OC] (F32) when a third source gives one; extents in the order W, H,
// D; the padding is zeros on both sides.
struct VXConv3dAttributes {
    int32_t stride[3];
    int32_t padding[3];
    int32_t dilation[3];
    int32_t in_channels; // C
};

// "vx.resampled_snake.v1": per channel row of x [T, C] (F32), the signal
// up-sampled 2x by a transposed convolution with the up filter [K] (F32, K
// even; the row's edges replicated, the result cropped back to 2T samples and
// scaled by 2), then y + sin(y·a)² / (b + eps) with a = e^alpha, b = e^beta
// per channel (alpha, beta [C] F32), then the low-pass down filter [Kd] (F32
// or F16) with stride 2 over that result with its edges replicated (Kd/2 - 1
// samples in front for an even Kd, Kd/2 otherwise, Kd/2 behind): [T, C] F32.
// Sources: x, alpha, beta, up filter, down filter.
struct VXResampledSnakeAttributes {
    float eps;
};

static_assert(sizeof(VXRopeAttributes) == 4, "attribute record layout");
static_assert(sizeof(VXI8Attributes) == 32, "attribute record layout");
static_assert(sizeof(VXConvrotAttributes) == 4, "attribute record layout");
static_assert(sizeof(VXW4Attributes) == 32, "attribute record layout");
static_assert(sizeof(VXSageAttentionParams) == 8, "attribute record layout");
static_assert(sizeof(VXSolAttentionParams) == 8, "attribute record layout");
static_assert(sizeof(VXWindowAttentionParams) == 36, "attribute record layout");
static_assert(sizeof(VXConv3dAttributes) == 40, "attribute record layout");
static_assert(sizeof(VXResampledSnakeAttributes) == 4, "attribute record layout");

// ---- decoded nodes --------------------------------------------------------------------

struct VXI8Operation {
    ggml_tensor* weight       = nullptr;
    ggml_tensor* input        = nullptr;
    ggml_tensor* input_scale  = nullptr;
    ggml_tensor* weight_scale = nullptr;
    ggml_tensor* bias         = nullptr;
    int32_t      group        = 0;
    bool         input_quantized = false;
};

struct VXW4Operation {
    ggml_tensor* weight            = nullptr;
    ggml_tensor* input             = nullptr;
    ggml_tensor* scale_or_codebook = nullptr;
    ggml_tensor* channel_scale     = nullptr; // codebook kind only
    ggml_tensor* relative_scale    = nullptr; // codebook kind only
    ggml_tensor* bias              = nullptr;
    int32_t      kind              = 0;
};

// ---- operation handles (registered on first use) ------------------------------------

ggml_ext_op_t vx_ggml_modulate_op();     // x, scale[, shift]
ggml_ext_op_t vx_ggml_rope_op();         // x, pe
ggml_ext_op_t vx_ggml_i8_op();           // weight, input[, input scale][, weight scale][, bias]
ggml_ext_op_t vx_ggml_convrot_op();      // input
ggml_ext_op_t vx_ggml_w4_op();           // weight, input, scale or codebook[, channel scale, relative scale][, bias]
ggml_ext_op_t vx_ggml_sage_attn_op();    // q, k, v
ggml_ext_op_t vx_ggml_sol_attn_op();     // q, k, v
ggml_ext_op_t vx_ggml_window_attn_op();  // q, k, v
ggml_ext_op_t vx_ggml_conv_3d_op();      // w, x[, bias]
ggml_ext_op_t vx_ggml_resampled_snake_op(); // x, alpha, beta, up filter, down filter

// Group sizes of the rotate-and-quantise operation: 1, 4, 16, 64 and 256.
bool vx_ggml_valid_convrot_group(int32_t group);

bool vx_ggml_window_attn_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out);

// ---- describe functions: validate a node and decode it --------------------------------

bool vx_ggml_modulate_describe(const ggml_tensor* node);
bool vx_ggml_rope_describe(const ggml_tensor* node);
bool vx_ggml_convrot_describe(const ggml_tensor* node, int32_t* group);
bool vx_ggml_i8_describe(const ggml_tensor* node, VXI8Operation* out);
bool vx_ggml_w4_describe(const ggml_tensor* node, VXW4Operation* out);
bool vx_ggml_sage_attn_describe(const ggml_tensor* node, VXSageAttentionParams* out);
bool vx_ggml_sol_attn_describe(const ggml_tensor* node, VXSolAttentionParams* out);
bool vx_ggml_window_attn_describe(const ggml_tensor* node, VXWindowAttentionParams* out);
// Also takes the library's own direct 3-D convolution nodes (GGML_OP_CONV_3D),
// whose parameters say the same.
bool vx_ggml_conv_3d_describe(const ggml_tensor* node, VXConv3dAttributes* out);
bool vx_ggml_resampled_snake_describe(const ggml_tensor* node, VXResampledSnakeAttributes* out);

// Bytes of scratch the modulate kernel needs so that it never writes its
// output over one of its inputs.
size_t vx_ggml_modulate_workspace_size(const ggml_tensor* node);

// ---- kernel registration ------------------------------------------------------------

// Registers the program's kernels for the back-end's device, once per device:
// the CPU kernels when the device's registry offers the CPU parallel
// procedure, else the Metal int8 kernels (which need the Metal hooks), then,
// on a device with the CPU procedure, each family registrar not yet run on it.
// A null back-end does nothing.
void vx_ggml_register_extensions(ggml_backend_t backend);

// A family's own CPU kernels, registered for a device with the program's: the
// registrar runs once for each device offering the CPU parallel procedure that
// vx_ggml_register_extensions sees (devices seen before it was added get it at
// their next registration). Returns true, for a registrar added by a static
// initialiser in the family's file.
using VXKernelRegistrar = void (*)(ggml_backend_dev_t device);
bool vx_ggml_add_cpu_registrar(VXKernelRegistrar registrar);
