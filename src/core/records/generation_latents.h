// The latents record of one generation: what the sampler reads besides
// noise and conditions. The image road fills it (pipeline/image_latents.h),
// the video road and the video families' hooks too
// (registry/video_latent_hooks.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/records/condition_records.h"
#include "core/tensor/tensor.h"

namespace vx {

// Everything the sampler of one generation reads besides noise and
// conditions. Tensors start empty and numbers at 0; fields the image road
// does not use stay so.
struct ImageGenerationLatents {
    vx::Tensor<float> init_latent;          // starting latent: encoded init image, or a zero latent
    vx::Tensor<float> concat_latent;        // channels concatenated to the input of the conditioned passes
    vx::Tensor<float> uncond_concat_latent; // the same for the unconditioned pass
    vx::Tensor<float> audio_latent;         // video road
    vx::Tensor<float> video_positions;      // video road
    vx::Tensor<float> control_image;        // control pixels in [0, 1], or the in-network control latent
    std::vector<vx::Tensor<float>> ref_images;       // reference pixels for the conditioner
    std::vector<vx::Tensor<float>> ref_latents;      // encoded references, in reference order
    std::vector<vx::Tensor<float>> ref_audio_latents; // video road
    std::vector<ReferenceBlock> reference_blocks;
    std::vector<PresentationItem> presentation_items; // video road
    std::vector<int32_t> keyframe_indices;                     // video road
    vx::Tensor<float> denoise_mask; // latent-resolution mask: 1 regenerate, 0 keep
    vx::Tensor<float> clip_vision_output; // video road
    vx::Tensor<float> control_video;      // video road: a control video's latent context (VACE)
    vx::Tensor<float> audio_embeds;       // video road
    int64_t leading_latent_frames  = 0;
    int64_t keyframe_latent_frames = 0;
    int64_t target_latent_frames   = 0;
    int32_t audio_latent_frames    = 0;
};

} // namespace vx
