// Video generation: the records the video road hands to conditioning and to
// the diffusion network.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.h"

// One reference item of a ZoduRuv-U3 reference-to-video request: its kind
// (0 image, 1 video without sound, 2 audio clip, 3 video with its own sound),
// its position among the reference latents (-1 for an audio clip) and among
// the reference audio latents (-1 when none).
struct MiniMaxH3ReferenceBlock {
    int32_t kind         = 0;
    int32_t latent_index = -1;
    int32_t audio_index  = -1;
};

// One presentation item of a ZoduRuv-U3 request as the conditioner sees it:
// its kind, its images and their timestamps.
struct MiniMaxH3PresentationItem {
    int32_t kind = 0;
    std::vector<vx::Tensor<float>> images;
    std::vector<float> timestamps;
};
