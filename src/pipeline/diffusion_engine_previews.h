// Preview images of latents while sampling: the fixed linear projections of
// each latent family's channels to RGB (no network runs) and the projection
// itself. The context's `preview_image` chooses between them and the
// autoencoder decode.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"
#include "registry/vx_version.h"

struct ggml_tensor;

// One family's projection: `rows` rows of the red, green and blue share of a
// latent channel (null rows: channels 0 to 2 are the colours), a bias (null:
// none), the patch size p (each latent cell becomes p x p pixels, sub-position
// s reading channels s, s + p², ...), and optionally an alpha row per channel
// with its offset (images then have four channels).
struct LatentProjection {
    const char* name;
    const float (*rgb)[3];
    int32_t rows;
    const float* bias;
    int32_t patch_size;
    const float* alpha;
    float alpha_offset;
};

// The projection of a model whose registry gives `latent_channels` latent
// channels; null when none is known.
const LatentProjection* find_latent_projection(int32_t latent_channels, VXVersion version);

// Fills `output` with one image per frame of the latent ([W, H, C, N] gives
// one frame of batch item 0, [W, H, T, C, N] gives T): p·W x p·H pixels of 3
// bytes (4 with alpha rows), rows top first, frames one after the other.
// `rgb` needs C / p² rows. Writes nothing for an empty image.
void preview_latent_video(uint8_t* output, const vx::Tensor<float>& latent, const float (*rgb)[3], const float* bias,
                          int32_t patch_size, const float* alpha, float alpha_offset);
// The same over a float tensor of the tensor library addressed by its byte
// strides: [W, H, C] or, with four dimensions, [W, H, T, C].
void preview_latent_video(uint8_t* output, const ggml_tensor* latent, const float (*rgb)[3], const float* bias,
                          int32_t patch_size, const float* alpha, float alpha_offset);
