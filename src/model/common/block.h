// Composite blocks shared by the networks: the feed-forward block with its
// activation projections, the UNet residual, resampling and transformer
// blocks, and the small embedders several families share.
#pragma once

#include <cstdint>
#include <memory>

#include "model/common/ggml_block.h"

// ---- feed-forward ------------------------------------------------------------------------

// proj(x), then the tanh-approximated GELU.
class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// proj(x) is 2·dim_out wide; the first half is the value, gated by the GELU
// of the second half.
class GEGLU : public UnaryBlock {
public:
    int64_t dim_in;
    int64_t dim_out;

    GEGLU(int64_t dim_in, int64_t dim_out);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Two-layer perceptron: "net.0" (GELU or GEGLU projection to dim·mult
// features), then the Linear "net.2" back to dim_out. Index 1 names no child,
// so checkpoint tensors "net.0.proj.*" and "net.2.*" land here unchanged.
class FeedForward : public GGMLBlock {
public:
    // Any value other than GELU builds a GEGLU projection.
    enum class Activation : int32_t {
        GEGLU = 0,
        GELU  = 1,
    };

    // output_downscale: "net.2" multiplies its input by 1/128 and its product
    // by 128 (before the bias), keeping half-precision accumulators in range.
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool output_downscale = false, bool bias = true);

    // x (dim, ...) -> (dim_out, ...).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The timestep embedder and the image-embedding projection shared by the video families.
#include "model/common/block_mlp_proj.h"
#include "model/common/block_timestep_embedder.h"
