// The transformer blocks of PiD: the joint text-image block of the patch
// stream with its attention, and the pixel block whose tokens attend to each
// other through a compressed per-patch view. Every RMS norm has epsilon 1e-6
// and a learned weight.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace Pid {

// Joint attention of image ("_x") and text ("_y") tokens: "qkv_x", "qkv_y"
// (D -> 3D, no bias), per-head RMS norms "q_norm_x", "k_norm_x", "q_norm_y",
// "k_norm_y", and "proj_x", "proj_y" (D -> D, with bias).
class MMDiTJointAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;

    MMDiTJointAttention(int64_t dim, int64_t num_heads);
};

// "norm_x1", "norm_y1", "attn", "norm_x2", "norm_y2", the gated feed-forwards
// "mlp_x", "mlp_y" (D -> M -> D) and the modulations "adaLN_modulation_img.0",
// "adaLN_modulation_txt.0" (D -> 6D, with bias).
class MMDiTBlockT2I : public GGMLBlock {
public:
    int64_t dim;

    MMDiTBlockT2I(int64_t dim, int64_t num_heads, int64_t mlp_hidden);
};

// Self-attention with rotary positions: "qkv" (A -> 3A, no bias), per-head
// RMS norms "q_norm", "k_norm", "proj" (A -> A, with bias).
class RotaryAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t num_heads;

    RotaryAttention(int64_t dim, int64_t num_heads);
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
};

} // namespace Pid
