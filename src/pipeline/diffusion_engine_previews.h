// Preview images of latents while sampling: the fixed linear projection of a
// latent's channels to RGB by the table its model's record carries (no
// network runs). The context's `preview_image` chooses between it and the
// autoencoder decode.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"
#include "registry/latent_projection.h"
#include "registry/version_record.h"

struct ggml_tensor;

// The projection of a model whose registry gives `latent_channels` latent
// channels: the identity for 3, else its record's projection when that reads
// this many channels; null when none is known.
const LatentProjection* find_latent_projection(int32_t latent_channels, const VersionRecord& version);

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
