// The Wan latents of the video road, by the video inputs of the network
// variant: the image-to-video concat channels (with the CLIP vision output
// of the start, and end, image), the start (and end) frames written into the
// starting latent (TI2V), the VACE context of control frames and a reference
// image, and the speech-to-video reference latent and audio window; and what
// the speech-to-video conditions take from the latents.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "registry/video_latent_hooks.h"

namespace WAN {

// The record hooks (registry/video_latent_hooks.h).
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& ref_params,
                           const vx::VideoFrameImages& images, vx::ImageGenerationLatents& latents);
void complete_speech_condition(const vx::ImageGenerationLatents& latents, bool negative, VXCondition* condition);

// The start image's latent as the first latent frames of the starting
// latent, kept there by the mask; then the start image as a reference image
// for the conditioner (start_as_reference), else the end image (when given)
// as the last latent frame. `label` is the info line. False after an error
// line.
bool prepare_start_frames(vx::VideoLatentServices& services, const char* label, bool start_as_reference,
                          const vx::VideoLatentRequest& request, const vx::VideoFrameImages& images,
                          vx::ImageGenerationLatents& latents);

// The speech-to-video audio window [D, window, L] of a speech embedding
// [D, frames, L]: the encoder rows of each video frame at 16 fps; empty on
// bad input.
vx::Tensor<float> build_s2v_audio_window(const vx::Tensor<float>& embedding, int64_t window_frames);

struct BucketPlan {
    int32_t resampled_frames    = 0;
    int32_t bucket_frames       = 0;
    int32_t audio_fps           = 0;
    int32_t video_fps           = 0;
    int32_t bucket_count        = 0;
    int32_t total_frames        = 0;
    int32_t audio_frames_needed = 0;
};

// Speech features (`layers` layers of `frames` rows of `width` floats at
// `input_rate` rows a second) resampled to `audio_rate` and laid out per
// video frame (at `video_rate`), layer, then feature, over whole buckets of
// `bucket_frames` frames. Empty on bad input.
std::vector<float> build_audio_buckets(const float* features, int32_t layers, int32_t frames, int32_t width,
                                       int32_t bucket_frames, BucketPlan* plan, int32_t input_rate,
                                       int32_t audio_rate, int32_t video_rate);

} // namespace WAN
