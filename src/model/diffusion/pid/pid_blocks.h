// The transformer blocks of PiD: the joint text-image block of the patch
// stream with its attention, and the pixel block whose tokens attend to each
// other through a compressed per-patch view. Every RMS norm has epsilon 1e-6
// and a learned weight.
#pragma once

#include <cstdint>
#include <utility>

#include "model/common/ggml_block.h"
#include "model/diffusion/pid/pid.h"

namespace Pid {

// Joint attention of image ("_x") and text ("_y") tokens: "qkv_x", "qkv_y"
// (D -> 3D, no bias), per-head RMS norms "q_norm_x", "k_norm_x", "q_norm_y",
// "k_norm_y", and "proj_x", "proj_y" (D -> D, with bias).
class MMDiTJointAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;

    MMDiTJointAttention(int64_t dim, int64_t num_heads);

    // x [D, L, N] image tokens, y [D, nt, N] text tokens, pe_img [2, 2, hd/2, L],
    // pe_txt [2, 2, hd/2, nt]: one attention over text then image tokens
    // -> (image [D, L, N], text [D, nt, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* pe_img, ggml_tensor* pe_txt);
};

// "norm_x1", "norm_y1", "attn", "norm_x2", "norm_y2", the gated feed-forwards
// "mlp_x", "mlp_y" (D -> M -> D) and the modulations "adaLN_modulation_img.0",
// "adaLN_modulation_txt.0" (D -> 6D, with bias).
class MMDiTBlockT2I : public GGMLBlock {
public:
    int64_t dim;

    MMDiTBlockT2I(int64_t dim, int64_t num_heads, int64_t mlp_hidden);

    // x [D, L, N], y [D, nt, N], c [D, N] (the activated timestep) -> (x', y').
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* c, ggml_tensor* pe_img, ggml_tensor* pe_txt);
};

// The pixel blocks' attention over patches: the shared rotary attention with
// q/k norms, keys and values scaled by 1/128 inside half-precision attention.
class RotaryAttention : public SelfAttention {
public:
    RotaryAttention(int64_t dim, int64_t num_heads);

    // x [A, L, N], pe [2, 2, pd/2, L] -> [A, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

// A pixel block over pixel tokens of d features, p x p to a patch:
// "compress_to_attn" (p²·d -> A) and "expand_from_attn" (A -> p²·d) around
// "attn", "norm1", "norm2" (over d), "mlp" (d -> 4d -> d) and
// "adaLN_modulation.0" (hidden -> 6·p²·d, from the patch tokens).
class PiTBlock : public GGMLBlock {
public:
    int64_t pixel_dim;
    int64_t hidden_size;
    int64_t pixel_attn_dim;
    int64_t pixel_num_heads;
    int64_t patch_size;

    PiTBlock(int64_t pixel_dim, int64_t hidden_size, int64_t patch_size, int64_t pixel_attn_dim,
             int64_t pixel_num_heads);

    // px [d, p², Np] pixel tokens, cond [D, Np] one vector per patch, H x W the
    // padded image, pe_pixel [2, 2, pd/2, (H/p)·(W/p)] -> [d, p², Np].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* px, ggml_tensor* cond, int64_t H, int64_t W,
                         ggml_tensor* pe_pixel);
};

} // namespace Pid
