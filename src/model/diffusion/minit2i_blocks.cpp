/*
 * Builds the sub-blocks of the MiniT2I transformer by filling each block's named map with layers
 * of matching widths; no computation on tensors happens here. An image is cut into patch tokens by
 * the patch embedder, the attention blocks keep each stream's width from input to output so that
 * they can be stacked, and the final layer widens each token back to a whole patch of values. The
 * layer widths follow from the constructor arguments, so they must agree with the shapes of the
 * weights to be loaded.
 */
#include "model/diffusion/minit2i_blocks.h"

#include <memory>
#include <utility>

#include "model/diffusion/minit2i_config.h"

namespace MiniT2I {

namespace {

// The truncated single-precision product of the ratio and the width.
int64_t scaled(float ratio, int64_t dim) {
    // The cast drops the fraction: 2.5 * 3 = 7.5 gives 7. The result sets the MLP's layer widths,
    // so rounding it another way could change the weight shapes.
    return static_cast<int64_t>(ratio * static_cast<float>(dim));
}

} // namespace

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden) {
    // Kernel and stride are both p with no padding, so patches neither overlap nor leave gaps:
    // with p = 16, a 256 x 256 input becomes 16 x 16 cells.
    const int p     = static_cast<int>(patch);
    blocks["proj1"] = std::make_shared<Conv2d>(in_channels, bottleneck, std::make_pair(p, p), std::make_pair(p, p),
                                               std::make_pair(0, 0), std::make_pair(1, 1), false);
    blocks["proj2"] = std::make_shared<Conv2d>(bottleneck, hidden, std::make_pair(1, 1));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t frequency_width) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_width, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

// The layers use the width that swiglu_width derives, not hidden itself, so inner must be set
// before the body runs. w1 and w3 have equal output widths because a SwiGLU multiplies its two
// branches element by element; w2 then returns to dim.
SwiGLUMlp::SwiGLUMlp(int64_t dim, int64_t hidden) : inner(swiglu_width(hidden)) {
    blocks["w1"] = std::make_shared<Linear>(dim, inner, false);
    blocks["w3"] = std::make_shared<Linear>(dim, inner, false);
    blocks["w2"] = std::make_shared<Linear>(inner, dim, false);
}

PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float mlp_ratio) {
    // The attention width is independent of dim: 12 heads of 64 give inner = 768 and a qkv output
    // of 2304, one third each for query, key and value. attn_proj brings the result back to dim
    // for the residual sum.
    const int64_t inner = heads * head_dim;
    blocks["norm1"]     = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["qkv"]       = std::make_shared<Linear>(dim, 3 * inner, true);
    blocks["q_norm"]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["attn_proj"] = std::make_shared<Linear>(inner, dim, true);
    blocks["norm2"]     = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["mlp"]       = std::make_shared<SwiGLUMlp>(dim, scaled(mlp_ratio, dim));
}

DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t img_dim, int64_t txt_dim, int64_t heads, int64_t head_dim,
                                           float mlp_ratio) {
    const int64_t inner     = heads * head_dim;
    blocks["img_norm1"]     = std::make_shared<RMSNorm>(img_dim, kNormEps);
    blocks["img_norm2"]     = std::make_shared<RMSNorm>(img_dim, kNormEps);
    blocks["txt_norm1"]     = std::make_shared<RMSNorm>(txt_dim, kNormEps);
    blocks["txt_norm2"]     = std::make_shared<RMSNorm>(txt_dim, kNormEps);
    blocks["img_qkv"]       = std::make_shared<Linear>(img_dim, 3 * inner, true);
    blocks["txt_qkv"]       = std::make_shared<Linear>(txt_dim, 3 * inner, true);
    // One pair of norms serves both streams, and it spans a single head's width, so it applies
    // after the split into heads. Both qkv layers end at 3 * inner, which lets image and text
    // attend together even when img_dim and txt_dim differ.
    blocks["q_norm"]        = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["k_norm"]        = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["img_attn_proj"] = std::make_shared<Linear>(inner, img_dim, true);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(inner, txt_dim, true);
    blocks["img_mlp"]       = std::make_shared<SwiGLUMlp>(img_dim, scaled(mlp_ratio, img_dim));
    blocks["txt_mlp"]       = std::make_shared<SwiGLUMlp>(txt_dim, scaled(mlp_ratio, txt_dim));
}

FinalLayer::FinalLayer(int64_t hidden, int64_t patch, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<RMSNorm>(hidden, kNormEps);
    // Each token yields a full patch: patch 16 with 3 channels gives 768 values.
    blocks["linear"]     = std::make_shared<Linear>(hidden, patch * patch * out_channels, true);
}

} // namespace MiniT2I
