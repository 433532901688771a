// CPU kernel of 3-D convolutions ("vx.conv_3d.v1" and the library's direct
// GGML_OP_CONV_3D nodes), in F32 throughout; a bias, when the node has one,
// is added as the outputs are written. Kernels 3x3 in space with stride
// and dilation 1 in space: up to four output channels as direct sums in
// vector registers; for narrow layers (few channel pairs) as direct sums of
// a block of output channels times a row segment in vector registers, over
// zero-padded copies of the input rows; else from 16 output channels as
// Winograd F(4x4, 3x3) products per kernel frame, the threads of the CPU
// back-end transforming the input patches of a chunk of the output into one
// array and then taking one transform point each for a block of output
// channels (single-threaded packed products over the whole shared width,
// product_packed.h); in between as F(2x2, 3x3),
// each thread transforming the patches of its own tiles. Kernels 3x1x1 with
// strides 1: Winograd F(4, 3) / F(2, 3) products in time, shared the same
// way. The kernel is transformed once per step (an F(4x4, 3x3) kernel larger
// than its budget a block at a time, anew for each chunk). Other kernels 1x1
// in space: products on the input frames. The rest: each thread takes a tile of the
// output (rows of one output frame, for a block of output channels), unfolds
// the input that tile reads into a panel of its own, a block of input
// channels at a time, and multiplies it by the kernel (F16 kernels widened to
// F32 once per step). The whole unfold never exists at once. The work is cut
// the same way whatever the thread count, so results do not depend on it.
// Scratch memory comes from blocks the kernel keeps from one step to the
// next (graph plans, and the workspace they would hold, are made anew for
// every computation).
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

namespace vx_cpu {

// Registers "vx.conv_3d.cpu.v1" and "vx.conv_3d_direct.cpu.v1" for the device.
void register_conv_3d(ggml_backend_dev_t device);

// Whether the kernel takes the node: a valid 3-D convolution node with a
// packed F16 or F32 kernel, an F32 input with packed rows and a packed output.
bool        conv_3d_supports(ggml_backend_dev_t device, const ggml_tensor* node, void* user);
ggml_status conv_3d_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n_nodes,
                            void* state, void* user);

// The scratch blocks kept between steps go back to the system (a runner's
// session ending calls this), and how many bytes are kept now.
void   release_conv_3d_scratch();
size_t conv_3d_scratch_kept_bytes();

// Bytes of a transformed kernel held at once by the Winograd F(4x4, 3x3)
// products: a larger one is made and used a block of transform points and
// output channels at a time (never less than one product's operand). Tests
// lower it to take that path on small nodes.
size_t conv_3d_kernel_budget();
void   set_conv_3d_kernel_budget(size_t bytes);

// 3x3 kernels in space with more than four output channels and fewer
// (input channel, kernel frame) x output channel pairs than this take
// blocked direct sums instead of Winograd products; below zero (the
// default), the limit measured for the active instruction set. Tests set it
// to take either way on small nodes.
int64_t conv_3d_direct_pairs();
void    set_conv_3d_direct_pairs(int64_t pairs);

} // namespace vx_cpu
