// The Krea2 single-stream transformer: text tokens (fused from the LLM's
// layers), the latent's patch tokens and the tokens of optional reference
// latents run together through `layers` identical blocks. Every block draws
// its modulation from one shared projection of the timestep embedding plus
// an offset of its own; reference tokens may be modulated as if at timestep
// 0. F = features, P = patch_size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/krea2/krea2_blocks.h"
#include "model/diffusion/krea2/krea2_config.h"
#include "model/diffusion/krea2/krea2_modulation.h"

namespace Krea2 {

// "2"(GELU("0"(e))): time_dim -> F -> F, with biases.
class KreaTimeMLP : public UnaryBlock {
public:
    KreaTimeMLP(int64_t time_dim, int64_t features);
    // e [time_dim, N] -> [F, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* e) override;
};

// "1"(GELU(t)): F -> 6·F, with bias.
class KreaTProj : public UnaryBlock {
public:
    explicit KreaTProj(int64_t features);
    // t [F, 1, N] -> [6·F, 1, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t) override;
};

// prenorm, modulated attention, gated residual; postnorm, modulated SwiGLU,
// gated residual.
class KreaSingleStreamBlock : public UnaryBlock {
public:
    explicit KreaSingleStreamBlock(const Krea2Config& config);

    // Only the conditioned forward below is a use of the block.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // x [F, L, N], shared modulation [6·F, 1, N], rotary table; with a
    // reference modulation and ref_start >= 0 the tokens [ref_start, L) are
    // modulated with it and the tokens before with `mod`. -> [F, L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mod, ggml_tensor* pe,
                         ggml_tensor* ref_mod, int64_t ref_start);
};

// linear(modulate(norm(x), shift, scale)) with (scale, shift) from
// "modulation" and the time embedding.
class KreaLastLayer : public GGMLBlock {
public:
    explicit KreaLastLayer(const Krea2Config& config);
    // x [F, n, N], temb [F, 1, N] -> [out_channels·P², n, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);
};

class Krea2Model : public GGMLBlock {
public:
    Krea2Config config;

    explicit Krea2Model(const Krea2Config& config);

    // x [W, H, C, 1], timesteps [N], text [text_dim·text_layers, T, N], rotary
    // table [2, 2, rope_dim/2, T + image tokens + reference tokens], reference
    // latents [Wr, Hr, C, 1] (may be empty) -> [W, H, out_channels, 1]. The
    // latents are padded to whole patches and the output cropped back.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                         bool force_ref_timestep_zero);
};

} // namespace Krea2
