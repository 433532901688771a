// The family record of the LTX audio-video network: the inputs one evaluation gives it
// beyond the common fields of DiffusionParams. Pointers are const and
// non-owning, and null when their source is empty, unless a field says otherwise.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

// LTX audio-video.
struct LTXAVExtra {
    const vx::Tensor<float>* audio_latent    = nullptr; // null: taken from x's channels beyond the video
    const vx::Tensor<float>* video_timesteps = nullptr; // per-token timesteps under a denoise mask
    int32_t audio_length                     = 0;
    float fps                                = 0.f; // 0 or negative: 24
    const vx::Tensor<float>* video_positions = nullptr;
};
