// Enlarging a sampled latent video for the refine pass of a video request
// with hires enabled, by the interpolating latent upscalers. A packed latent
// of the families that generate sound keeps its sound latent (read by the
// record's hook): only the video channels change, then the two are packed
// again. The learned upscalers and the re-conditioning before the refine
// pass are the families' hooks (registry/video_latent_hooks.h).
//
// Latents are [w, h, frames, channels, 1] or [w, h, frames, channels].
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;

// The latent interpolated to the request's hires target (in latent cells)
// by the interpolating upscaler the request names; a copy when the target
// is the latent's size. Empty after an error line.
vx::Tensor<float> upscale_spatial_video_latent(GenerationContext* context, const GenerationRequest& request,
                                               const vx::Tensor<float>& latent, int32_t audio_latent_frames);

} // namespace vx::pipeline
