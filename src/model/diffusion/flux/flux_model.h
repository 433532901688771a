// The Flux-family transformer: the latent (or, for the pixel-space Chroma
// Radiance, the image) cut into tokens, concatenated conditions of the Fill,
// Control and Flex.2 variants, reference latents appended as further tokens,
// the time/guidance/pooled-text embedding or the Chroma approximator, the
// double-stream then single-stream blocks with skip layers and identity
// (PuLID) injection, and the tokens turned back into an image.
// Shapes in the tensor library's order: images [W, H, C, N], tokens
// [channels, tokens, N]; N is always 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/flux/flux_config.h"

namespace Flux {

// Width of the id tokens the identity cross-attention blocks read.
constexpr int64_t kPulidIdWidth = 2048;

class Flux : public GGMLBlock {
public:
    FluxConfig config;

    Flux() = default;
    // The children the configuration asks for. Widths the blocks cannot be
    // built for throw std::runtime_error.
    explicit Flux(const FluxConfig& config);

    // Why an evaluation with these inputs cannot be built ("" when it can):
    // reference latents with a variant that concatenates conditions or with
    // the pixel model, reference latents whose channels differ from x's, or PuLID id tokens (shape
    // [width, T, N], empty for none) of another width than the cross-attention
    // reads while PuLID would run (no skip layers).
    std::string input_error(const std::vector<int64_t>& x_shape, const std::vector<std::vector<int64_t>>& ref_shapes,
                            const std::vector<int64_t>& pulid_id_shape, const std::vector<int>& skip_layers) const;

    // x [W, H, C, 1] (pixels for the pixel model), timesteps [1] ([2] for
    // SeFi-Image), context [context_in_dim, L, 1], c_concat [W, H, C', 1] or
    // null, y (pooled text [vector_in_dim, 1], or the Chroma text mask [L, 1])
    // or null, guidance [1] or null, pe [2, 2, head_dim / 2, L + T] over text,
    // image and reference tokens, mod_index_arange [344] (Chroma), dct
    // [F², P²] (pixel model), reference latents [w, h, C, 1], PuLID id tokens
    // [2048, T, 1] or null -> [W, H, out_channels / P², 1] (the pixel model
    // keeps the padded size). Inputs input_error refuses give an error line
    // and null, before any node is added.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe,
                         ggml_tensor* mod_index_arange, ggml_tensor* dct, std::vector<ggml_tensor*> ref_latents,
                         std::vector<int> skip_layers, ggml_tensor* pulid_id, float pulid_weight);

    // The latent path (every version but Chroma Radiance).
    ggml_tensor* forward_flux_chroma(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                     ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                     ggml_tensor* dct, std::vector<ggml_tensor*> ref_latents,
                                     std::vector<int> skip_layers, ggml_tensor* pulid_id, float pulid_weight);

    // The pixel path of Chroma Radiance.
    ggml_tensor* forward_chroma_radiance(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                         ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                         ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                         ggml_tensor* dct, std::vector<ggml_tensor*> ref_latents,
                                         std::vector<int> skip_layers, ggml_tensor* pulid_id, float pulid_weight);

    // The transformer proper: img [in_channels, T, 1] (or [D, T, 1] for the
    // pixel model), txt [context_in_dim, L, 1] -> image tokens
    // [out_channels, T, 1] ([D, T, 1] for the pixel model).
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                              ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                              const std::vector<int>& skip_layers, ggml_tensor* pulid_id, float pulid_weight);

private:
    bool concatenates_conditions() const;
    // x padded at the end of width and height to whole patches.
    ggml_tensor* pad_to_patches(GGMLRunnerContext* ctx, ggml_tensor* x);
    // Padded, then packed channel-major: [C·P², T, 1].
    ggml_tensor* to_tokens(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace Flux
