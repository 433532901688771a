// The Flux.3 Image Klein transformer. Three token streams, "image" (the
// noisy latent), "image_cond" (reference images) and "txt" (the prompt's LLM
// features), are embedded and each passes through `depth` blocks of its own;
// then the streams are joined (in that order) and pass through
// `single_depth` shared blocks in which every token attends to all others
// while each stream keeps its own modulation. The image stream is
// conditioned on the sampling timestep, the other two on timestep 0 (a
// flow-map checkpoint adds the target timestep's embedding to both).
// Heads are 128 wide; the rotary table is [2, 2, 64, L] over the joined
// sequence, and each stream's own blocks read its slice of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/flux/flux_modulation.h"
#include "model/diffusion/flux3/flux3_config.h"

namespace Flux3 {

// The three streams in the order they are built, run and joined.
inline const std::vector<std::string>& stream_names() {
    static const std::vector<std::string> names = {"image", "image_cond", "txt"};
    return names;
}

// "q_proj", "k_proj", "v_proj", "attn_out", "mlp_in" (SwiGLU, twice the MLP
// width), "mlp_out" (all without bias) and "norm" (query/key RMS norms).
// Attention and MLP run in parallel on the same modulated input.
class Block : public GGMLBlock {
public:
    int64_t num_heads;

    // Widths that do not split into 128-wide heads are a construction error.
    explicit Block(const Flux3Config& config);

    // x [hidden, L, N] whose tokens are consecutive segments of `lengths`
    // (summing to L), segment i shifted, scaled and gated by mods[i]; pe
    // [2, 2, 64, L] -> [hidden, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                         const std::vector<Flux::ModulationOut>& mods, const std::vector<int64_t>& lengths);

    // The forward of the named linear child.
    ggml_tensor* linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
};

// "txt_in", "time_in", "ref_time_in" (flow map only), per stream s
// "early_stream_modulations.s" and "single_stream_modulations.s",
// "content_mode_blocks.image.i", "content_mode_blocks.image_cond.i",
// "txt_mode_blocks.i", "emb_in.image", "emb_in.image_cond", then
// "single_blocks.i" and "final_layer.image".
class Model : public GGMLBlock {
public:
    Flux3Config config;

    // Sizes the network cannot be built for throw std::runtime_error.
    explicit Model(const Flux3Config& config);

    // x [W, H, in_channels, N], text [context_dim, T, N], ref_tokens
    // [in_channels, R, N] or null, timesteps [N], clean_timestep [1],
    // target_timestep [N] (flow map) or null, pe [2, 2, 64, H·W + R + T]
    // -> [W, H, in_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* text, ggml_tensor* ref_tokens,
                         ggml_tensor* timesteps, ggml_tensor* clean_timestep, ggml_tensor* target_timestep,
                         ggml_tensor* pe);
};

} // namespace Flux3
