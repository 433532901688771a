// The blocks of the MOSS-Image transformer: the text-only block that refines
// the projected text features, and the joint block over image and text tokens
// that reads the six modulation vectors every joint block shares. Both run
// rotate-half rotary attention with per-head RMS norms and a SiTU gated
// feed-forward.
// Shapes in the tensor library's order: tokens [dim, L, 1], heads [head_dim, heads, L, 1].
#pragma once

#include <array>

#include "model/common/ggml_block.h"
#include "model/diffusion/moss_image/moss_image_config.h"

namespace MOSSImage {

// The shared modulation, each [dim, 1, 1]: attention shift, scale, gate,
// then feed-forward shift, scale, gate.
using Modulation = std::array<ggml_tensor*, 6>;

// Attention over x [dim, L, 1] from its fused projection qkv [3·dim, L, 1]:
// per-head q and k norms, rotation by pe [2, 2, head_dim/2, L] -> [dim, L, 1].
ggml_tensor* joint_attention(GGMLRunnerContext* ctx, GGMLBlock& block, const MOSSImageConfig& config,
                             ggml_tensor* qkv, ggml_tensor* pe);

class TextBlock : public GGMLBlock {
public:
    MOSSImageConfig config;

    explicit TextBlock(const MOSSImageConfig& config);

    // x [dim, L, 1], pe_text [2, 2, head_dim/2, L] -> [dim, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe_text);
};

class Block : public GGMLBlock {
public:
    MOSSImageConfig config;

    explicit Block(const MOSSImageConfig& config);

    // x [dim, L, 1], pe [2, 2, head_dim/2, L] -> [dim, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const Modulation& m);
};

} // namespace MOSSImage
