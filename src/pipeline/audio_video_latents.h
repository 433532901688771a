// Audio-video latents of the video road: the packed latent of the families
// that generate sound (the video latent's channels followed by the audio
// latent in extra channels), audio-latent lengths, the LTX keyframe helpers
// that write encoded images into latent frames with their denoise-mask
// values and position table, and the speech-to-video audio window.
//
// A video latent is [w, h, frames, channels, 1] (5-D) or [w, h, frames,
// channels] (4-D), dimension 0 fastest. LTXAV audio latents are
// [16, n, 8, 1], ZoduRuv-U3 ones [n, 2, 32, 1] (n latent steps).
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"

class VeltrixGGML;

namespace vx::pipeline {

// The video latent with the audio latent's values flat behind its channels:
// C + ceil(A / (w h t)) channels, zero-padded to the end of the last one. An
// empty audio latent returns a copy of the video latent.
vx::Tensor<float> pack_ltxav_audio_and_video_latents(const vx::Tensor<float>& video_latent,
                                                     const vx::Tensor<float>& audio_latent);

// The denoise mask of the packed latent: the video mask (one channel is
// broadcast to every video channel) followed by extra channels of ones. A
// mask that already has the packed channel count is returned as it is; an
// empty mask or audio latent returns a copy of the mask.
vx::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const vx::Tensor<float>& video_mask,
                                                          const vx::Tensor<float>& video_latent,
                                                          const vx::Tensor<float>& audio_latent);

// The audio latent of `audio_latent_steps` steps stored behind
// `video_channels` channels of a packed latent; empty when the extra
// channels cannot hold it.
vx::Tensor<float> unpack_ltxav_audio_latent(const vx::Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                            int32_t video_channels);
vx::Tensor<float> unpack_minimax_h3_audio_latent(const vx::Tensor<float>& packed_latent,
                                                 int32_t audio_latent_steps, int32_t video_channels);

// LTXAV audio latent steps of `frames` video frames at `fps` (25 a second).
int32_t get_ltxav_num_audio_latents(int32_t frames, int32_t fps);

// The LTXAV audio latent cut or zero-padded to `audio_latent_steps` steps;
// empty below one step.
vx::Tensor<float> resize_ltxav_audio_latent(const vx::Tensor<float>& audio_latent, int32_t audio_latent_steps);

// The image [w, h, c, b] encoded as a one-frame video; empty (after an error
// line naming `name`) on failure.
vx::Tensor<float> encode_ltxav_condition_image(VeltrixGGML* engine, const vx::Tensor<float>& image,
                                               const char* name);

// Writes `condition` into latent frames [start, start + its frames) and sets
// those frames of the mask to `mask_value`. False (after an error line for
// a bad condition) when nothing was written.
bool apply_ltxav_condition_by_latent_index(vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                           const vx::Tensor<float>& condition, int64_t start, const char* name,
                                           float mask_value);

// Encodes `image` and writes it into latent frame 0 with mask value
// 1 - strength (clamped to [0, 1]).
bool apply_ltxav_condition_image_by_latent_index(VeltrixGGML* engine, const vx::Tensor<float>& image,
                                                 vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                                 float strength);

// The LTX position table [2, 3, w h (T + K), 1]: start and end of every
// token on the time (seconds), vertical and horizontal (pixels) axes; the T
// generated latent frames first, then the K keyframe latent frames of the
// keyframe at pixel frame `keyframe_pixel_frame`.
vx::Tensor<float> build_ltxv_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                             int64_t keyframe_latent_frames, int32_t keyframe_pixel_frame,
                                             int32_t fps, int32_t spatial_scale);
void set_ltxv_video_position(vx::Tensor<float>* positions, int64_t token, float t0, float t1, float y0, float y1,
                             float x0, float x1);

// The speech-to-video audio window [D, window, L] of a speech embedding
// [D, frames, L]: the encoder rows of each video frame at 16 fps; empty on
// bad input.
vx::Tensor<float> build_s2v_audio_window(const vx::Tensor<float>& embedding, int64_t window_frames);

} // namespace vx::pipeline

namespace vx::wan_audio {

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

} // namespace vx::wan_audio
