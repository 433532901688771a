// The LingBot Video latents of the video road: the start image's latent as
// the first latent frames, kept by the mask, and the start image as a
// reference image for the conditioner.
#pragma once

#include "registry/video_latent_hooks.h"

namespace LingBotVideo {

// The record hook (registry/video_latent_hooks.h).
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& ref_params,
                           const vx::VideoFrameImages& images, vx::ImageGenerationLatents& latents);

} // namespace LingBotVideo
