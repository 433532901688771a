// The ZoduRuv-U3 latents of the video road: the packed sound latent ([n, 2,
// 32, 1] for n latent steps, 40 a second) generated beside the video, the
// Ref2VA references (images, videos and audio clips encoded into reference
// latents with their presentation items and blocks) or the start and end
// keyframes, the hires pass to the target size (by interpolation or its
// learned upscaler), and what its conditions take from the latents.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"
#include "registry/video_latent_hooks.h"

namespace MiniMaxH3 {

// The record hooks (registry/video_latent_hooks.h).
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& ref_params,
                           const vx::VideoFrameImages& images, vx::ImageGenerationLatents& latents);
vx::Tensor<float> unpack_audio_latent(const vx::Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                      int32_t video_channels);
bool check_video_hires(const vx::VideoConfig& config, const vx::HiresConfig& hires);
// The learned upscale to the hires target (see upscale_learned_latent).
vx::Tensor<float> upscale_video_latent(vx::VideoLatentServices& services, const vx::HiresConfig& hires,
                                       int32_t vae_scale_factor, const vx::Tensor<float>& latent,
                                       int32_t audio_latent_frames);
bool refine_video_latent(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                         const vx::VideoLatentRequest& hires_request, const vx::ImageGenerationLatents& latents,
                         vx::Tensor<float>* latent, vx::Tensor<float>* mask, vx::Tensor<float>* positions);
void complete_video_condition(const vx::ImageGenerationLatents& latents, bool negative, VXCondition* condition);

// The latent enlarged to target_width x target_height latent cells by the
// learned upscaler in the file at `model_path`, loaded for this call only;
// the latent itself when it has the target size already. Empty after an
// error line.
vx::Tensor<float> upscale_learned_latent(vx::VideoLatentServices& services, const char* model_path,
                                         const vx::Tensor<float>& latent, int32_t audio_latent_frames,
                                         int64_t target_width, int64_t target_height);

} // namespace MiniMaxH3
