// The latent feature network of the Mage diffusion decoder: a latent
// [w, h, latent, N] becomes hidden-width features at the same resolution
// through residual 3x3 convolution blocks and window attention blocks. The
// attention blocks let a cell see only the cells of its own window; the
// 3x3 convolutions are what carries information across window borders.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"

namespace MageFlowVAE {

// x [W, H, C, N] with its last column repeated pad_w times and then its last
// row pad_h times (so the bottom-right corner repeats the bottom-right
// pixel) -> [W + max(pad_w, 0), H + max(pad_h, 0), C, N]. Pads of 0 return x.
ggml_tensor* replicate_pad_right_bottom(GGMLRunnerContext* ctx, ggml_tensor* x, int pad_w, int pad_h);

// GroupNorm32, SiLU, 3x3 "conv1", GroupNorm32, SiLU, 3x3 "conv2", plus x.
class MageResnetBlock : public UnaryBlock {
public:
    int64_t channels;

    explicit MageResnetBlock(int64_t channels);

    // x [W, H, C, N] -> [W, H, C, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Single-head self-attention inside windows of window x window cells, with
// 1x1 projections "q", "k", "v" and "proj_out" behind a GroupNorm32 "norm",
// plus x. The map is padded right and bottom by repetition to whole windows
// and cut back afterwards; windows are formed per batch item.
class MageAttnBlock : public UnaryBlock {
public:
    int64_t channels;
    int     window;

    MageAttnBlock(int64_t channels, int window);

    // x [W, H, C, N] -> [W, H, C, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "conv_in" (3x3, latent -> hidden), "block.0" to "block.4" (residual,
// attention, residual, attention, residual), GroupNorm32 "norm_out", SiLU,
// 3x3 "conv_out".
class Decoder : public UnaryBlock {
public:
    explicit Decoder(const MageFlowVAEConfig& config = {});

    // z [w, h, latent, N] -> [w, h, hidden, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;

private:
    int64_t latent_channels_;
};

} // namespace MageFlowVAE
