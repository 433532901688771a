// Graph operations of the LoRA family: the weight difference of a low-rank
// pair (or triple), the mode-n product, the Kronecker product and the
// factorised LoKr product applied to an input.
#pragma once

#include <cstdint>

#include "core/graph/ggml_extend.h"
#include "core/graph/weight_adapter.h"

// down [in(, kh, kw…), rank], up [rank, out] (or the 1x1 kernels of a
// convolution), mid a kernel core [kw, kh, rank_down, rank_up] or null ->
// the difference as a matrix [in * kw * kh, out], or with mid the kernel
// [kw, kh, in, out]. The callers check that the ranks agree.
ggml_tensor* ggml_ext_merge_lora(GGMLRunnerContext* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid = nullptr);

// a with its axis `mode` (0..3) contracted against b's first axis and
// replaced by b's second; b->ne[0] must equal a->ne[mode].
ggml_tensor* ggml_ext_mul_n_mode(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b, int mode);

// Kronecker product, a's index outer on every axis: [a0 * b0, a1 * b1, ...].
ggml_tensor* ggml_ext_kronecker(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b);

// Largest divisor of n that is at most `bound` (1 when the bound is below 1).
int64_t lokr_group_size(int64_t n, int64_t bound);

// The kernel extents a decomposed W2 input factor takes for `vq` input
// channels; false when it cannot be brought into kernel form.
bool lokr_w2b_kernel_extents(const ggml_tensor* w2b, int64_t vq, int64_t ne[4]);

// Whether the LoKr factors fit an input of `n` features (channels): W1 and W2
// complete, chained ranks equal, n divisible by W1's input size and, for a
// convolution, the W2 kernel in a usable form.
bool lokr_forward_supported(int64_t n, ggml_tensor* w1, ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2,
                            ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv);

// kron(W1, W2) applied to x without forming it (W1 = w1 or w1a·w1b, W2 the
// same), multiplied by `scale`. Linear: x [n, T, ...] -> [out1 * out2, T, ...];
// convolution: x [W, H, n, N] -> [W', H', out1 * out2, N]. The caller checks
// lokr_forward_supported first.
ggml_tensor* ggml_ext_lokr_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* w1a,
                                   ggml_tensor* w1b, ggml_tensor* w2, ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv,
                                   WeightAdapter::ForwardParams::conv2d_params_t conv2d, float scale);
