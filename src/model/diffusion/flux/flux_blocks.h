// The transformer blocks of the Flux family: self-attention with query/key
// norm, the two MLP kinds, the double-stream block (separate image and text
// weights, one joint attention over both streams, text first), the
// single-stream block (one fused projection for attention and MLP over the
// joined sequence) and the last layer. The switches select the variant:
//   qkv_bias           (double block) bias on the qkv projections
//   pruned_modulation  no modulation children; the terms are slices of the
//                      approximator output [hidden, N, K] passed as vec
//   shared_modulation  no modulation children; the caller passes the terms
//   proj_bias          bias on the output projections and MLP linears
//                      (single block: on linear1 and linear2)
//   yak_mlp            double: three-projection MLP; single: the MLP half of
//                      linear1 gated in swapped order
//   silu_gated_mlp     SwiGLU MLPs (first linear twice as wide)
// Shapes in the tensor library's order: tokens [hidden, L, N], heads
// [head_dim, heads, L, N]; pe is the rotary table [2, 2, head_dim / 2, L] of
// the joined sequence (adjacent-pair form); mask is additive or null.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/flux/flux_modulation.h"

namespace Flux {

// Positions of the pruned-modulation tensor the Chroma-type forward builds,
// and where the blocks' slices start: single block i reads 3i .. 3i + 2,
// double block i 114 + 6i .. (image) and 228 + 6i .. (text), the last layer
// the last two.
constexpr int64_t kPrunedModulationPositions = 344;
constexpr int64_t kPrunedImgModOffset        = 114;
constexpr int64_t kPrunedTxtModOffset        = 228;

// The MLP width: mlp_ratio · hidden in single precision, truncated.
int64_t mlp_hidden_width(int64_t hidden, float mlp_ratio);

// Rotary pe on q and k [head_dim, heads, L, N], then scaled dot-product
// attention (scale 1/sqrt(head_dim), the context's flash switch and K/V
// scale override) -> [hidden, L, N], heads concatenated in channel order.
ggml_tensor* rope_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                            ggml_tensor* mask, int64_t heads);

// "qkv" (query, key and value rows in that order), "norm" (QKNorm), "proj".
class SelfAttention : public GGMLBlock {
public:
    int64_t num_heads;

    // dim must split into heads of an even width: a construction error otherwise.
    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias = false, bool proj_bias = true);

    // x [dim, L, N] -> q, k, v [dim / heads, heads, L, N]: views of one
    // projection, q and k normalised.
    std::array<ggml_tensor*, 3> pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    // "proj"(x)
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "0" (hidden, or 2 · hidden with SwiGLU), GELU (tanh form) or
// silu(first half) · second half, "2" back to the input width.
class MLP : public UnaryBlock {
public:
    bool use_swiglu;

    MLP(int64_t in_dim, int64_t hidden_dim, bool use_swiglu = false, bool bias = true);

    // x [in, L, N] -> [in, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "down_proj"(silu("gate_proj"(x)) · "up_proj"(x)).
class YakMLP : public UnaryBlock {
public:
    YakMLP(int64_t in_dim, int64_t hidden_dim, bool bias = true);

    // x [in, L, N] -> [in, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Children "img_mod", "img_norm1", "img_attn", "img_norm2", "img_mlp" and the
// same with "txt_"; the "_mod" children only without pruned or shared modulation.
class DoubleStreamBlock : public GGMLBlock {
public:
    bool pruned_modulation;
    int  block_index;

    // A pruned block whose slices fall outside the approximator output is a
    // construction error.
    DoubleStreamBlock(int64_t hidden, int64_t num_heads, float mlp_ratio, int block_index, bool qkv_bias = false,
                      bool pruned_modulation = false, bool shared_modulation = false, bool proj_bias = true,
                      bool yak_mlp = false, bool silu_gated_mlp = false);

    // Slices 114 + 6i .. 114 + 6i + 5 (image) or 228 + 6i .. (text) of the
    // pruned-modulation tensor [hidden, N, K]: entry 0 the first three, entry 1 the rest.
    std::vector<ModulationOut> get_distil_img_mod(GGMLRunnerContext* ctx, ggml_tensor* vec);
    std::vector<ModulationOut> get_distil_txt_mod(GGMLRunnerContext* ctx, ggml_tensor* vec);

    // img [hidden, Li, N], txt [hidden, Lt, N], vec [hidden, N] (or the
    // pruned-modulation tensor), pe over Lt + Li tokens; an empty modulation
    // vector is computed by the block -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                                                  std::vector<ModulationOut> img_mods = {},
                                                  std::vector<ModulationOut> txt_mods = {});
};

// Children "linear1" (attention projections and MLP input in one),
// "linear2" (attention output and MLP activation in one), "norm" (QKNorm),
// "pre_norm" and, without pruned or shared modulation, "modulation".
class SingleStreamBlock : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t hidden_size;
    int64_t mlp_hidden_dim;
    bool    pruned_modulation;
    int     block_index;
    bool    yak_mlp;
    bool    silu_gated_mlp;
    int64_t mlp_mult_factor; // 2 with a gated MLP, else 1

    // qk_scale is not used. Widths that do not split into heads of an even
    // width, or a pruned block whose slices fall outside the approximator
    // output, are construction errors.
    SingleStreamBlock(int64_t hidden, int64_t num_heads, float mlp_ratio, int block_index, float qk_scale = 0.0f,
                      bool pruned_modulation = false, bool shared_modulation = false, bool proj_bias = true,
                      bool yak_mlp = false, bool silu_gated_mlp = false);

    // x [hidden, L, N] (text first), vec as for the double block; entry 0 of
    // a non-empty modulation vector is used -> [hidden, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                         std::vector<ModulationOut> mods = {});
};

// "norm_final" (no parameters), "linear" to out_channels · A (A the override
// when > 0, else patch_size²) and, unless pruned, "adaLN_modulation.1".
class LastLayer : public GGMLBlock {
public:
    bool pruned_modulation;

    LastLayer(int64_t hidden, int64_t patch_size, int64_t out_channels, bool pruned_modulation = false,
              bool bias = true, int64_t patch_area_override = 0);

    // x [hidden, L, N], c [hidden, N] (or the pruned-modulation tensor, whose
    // last two slices are shift and scale) -> [out_channels · A, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

} // namespace Flux
