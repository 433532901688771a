// The Hunyuan Video latents of the video road: the start and end images'
// latent frames, with a mask channel marking them, concatenated to the
// network's input.
#pragma once

#include "registry/video_latent_hooks.h"

namespace HunyuanVideo {

// The record hook (registry/video_latent_hooks.h).
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& ref_params,
                           const vx::VideoFrameImages& images, vx::ImageGenerationLatents& latents);

} // namespace HunyuanVideo
