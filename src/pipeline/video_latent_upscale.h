// Enlarging a sampled latent video for the refine pass of a video request
// with hires enabled, and the LTX re-conditioning of the enlarged latent
// before that pass. The packed latents of the audio-video families keep
// their audio latent: only the video channels change, then the two are
// packed again.
//
// Latents are [w, h, frames, channels, 1] or [w, h, frames, channels].
#pragma once

#include <cstdint>

#include "core/records/config_records.h"
#include "core/tensor/tensor.h"

class VeltrixGGML;

namespace vx::pipeline {

struct GenerationRequest;
struct ImageGenerationLatents;

// The latent interpolated to the request's hires target (in latent cells)
// by the interpolating upscaler the request names; a copy when the target
// is the latent's size. Empty after an error line.
vx::Tensor<float> upscale_spatial_video_latent(VeltrixGGML* engine, const GenerationRequest& request,
                                               const vx::Tensor<float>& latent, int32_t audio_latent_frames);

// The latent enlarged by the learned LTX latent upsampler in the file
// `model_path` (in space or in frames, as the file's shapes select). The
// file is loaded for this call only; the network sees the raw autoencoder
// latent of the video channels. Empty after an error line.
vx::Tensor<float> upscale_ltx_spatial_video_latent(VeltrixGGML* engine, const char* model_path,
                                                   const vx::Tensor<float>& latent, int32_t audio_latent_frames);
// The ZoduRuv-U3 latent enlarged to target_width x target_height latent cells
// by the learned upscaler in the file at `model_path`, loaded for this call
// only; the latent itself when it has the target size already. Empty after
// an error line.
vx::Tensor<float> upscale_h3_learned_video_latent(VeltrixGGML* engine, const char* model_path,
                                                  const vx::Tensor<float>& latent, int32_t audio_latent_frames,
                                                  int64_t target_width, int64_t target_height);

// Writes the start and end images of an LTX request again into the enlarged
// latent, with a fresh denoise mask (and, for a first-and-last-frame
// request, position table) for the refine pass. True without anything to do;
// false after an error line.
bool apply_ltxv_refine_image_conditioning(VeltrixGGML* engine, const vx::VideoConfig& config,
                                          const GenerationRequest& hires_request,
                                          const ImageGenerationLatents& latents, vx::Tensor<float>* latent,
                                          vx::Tensor<float>* mask, vx::Tensor<float>* positions);

} // namespace vx::pipeline
