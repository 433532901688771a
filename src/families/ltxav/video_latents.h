// The LTX-AV latents of the video road: the packed sound latent ([16, n, 8,
// 1] for n latent steps, 25 a second) generated beside the video, the start
// image written into the first latent frames and the end image appended as a
// keyframe behind them with its position table, and the hires pass through
// the learned spatial upsampler, after which the sound latent follows the
// new frame count and the keyframes are written again.
//
// Video latents are [w, h, frames, channels, 1] or [w, h, frames, channels].
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"
#include "registry/video_latent_hooks.h"

class VAE;

namespace LTXAV {

// The record hooks (registry/video_latent_hooks.h).
bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                           vx::VideoLatentRequest& request, const RefImageParams& ref_params,
                           const vx::VideoFrameImages& images, vx::ImageGenerationLatents& latents);
bool check_video_hires(const vx::VideoConfig& config, const vx::HiresConfig& hires);
// The latent enlarged by the learned LTX latent upsampler in the hires
// model file (in space or in frames, as the file's shapes select). The file
// is loaded for this call only; the network sees the raw autoencoder latent
// of the video channels. Empty after an error line.
vx::Tensor<float> upscale_video_latent(vx::VideoLatentServices& services, const vx::HiresConfig& hires,
                                       int32_t vae_scale_factor, const vx::Tensor<float>& latent,
                                       int32_t audio_latent_frames);
// The same with the upsampler file named by its path (the hires model path).
vx::Tensor<float> upscale_spatial_latent(vx::VideoLatentServices& services, const char* model_path,
                                         const vx::Tensor<float>& latent, int32_t audio_latent_frames);
bool fit_upscaled_video(vx::VideoLatentServices& services, const vx::VideoLatentRequest& hires_request,
                        vx::ImageGenerationLatents& latents, vx::Tensor<float>& latent);
// Writes the start and end images of the request again into the enlarged
// latent, with a fresh denoise mask (and, for a first-and-last-frame
// request, position table) for the refine pass. True without anything to do;
// false after an error line.
bool refine_image_conditioning(vx::VideoLatentServices& services, const vx::VideoConfig& config,
                               const vx::VideoLatentRequest& hires_request, const vx::ImageGenerationLatents& latents,
                               vx::Tensor<float>* latent, vx::Tensor<float>* mask, vx::Tensor<float>* positions);

// The sound latent of `audio_latent_steps` steps stored behind
// `video_channels` channels of a packed latent; empty when the extra
// channels cannot hold it.
vx::Tensor<float> unpack_audio_latent(const vx::Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                      int32_t video_channels);
// Audio latent steps of `frames` video frames at `fps` (25 a second).
int32_t num_audio_latents(int32_t frames, int32_t fps);
// The audio latent cut or zero-padded to `audio_latent_steps` steps; empty
// below one step.
vx::Tensor<float> resize_audio_latent(const vx::Tensor<float>& audio_latent, int32_t audio_latent_steps);

// The image [w, h, c, b] encoded as a one-frame video; empty (after an error
// line naming `name`) on failure.
vx::Tensor<float> encode_condition_image(vx::VideoLatentServices* services, const vx::Tensor<float>& image,
                                         const char* name);
// Writes `condition` into latent frames [start, start + its frames) and sets
// those frames of the mask to `mask_value`. False (after an error line for
// a bad condition) when nothing was written.
bool apply_condition_by_latent_index(vx::Tensor<float>* latent, vx::Tensor<float>* mask,
                                     const vx::Tensor<float>& condition, int64_t start, const char* name,
                                     float mask_value);
// Encodes `image` and writes it into latent frame 0 with mask value
// 1 - strength (clamped to [0, 1]).
bool apply_condition_image_by_latent_index(vx::VideoLatentServices* services, const vx::Tensor<float>& image,
                                           vx::Tensor<float>* latent, vx::Tensor<float>* mask, float strength);

// The position table [2, 3, w h (T + K), 1]: start and end of every token on
// the time (seconds), vertical and horizontal (pixels) axes; the T generated
// latent frames first, then the K keyframe latent frames of the keyframe at
// pixel frame `keyframe_pixel_frame`.
vx::Tensor<float> build_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                        int64_t keyframe_latent_frames, int32_t keyframe_pixel_frame, int32_t fps,
                                        int32_t spatial_scale);

// The LTX video autoencoder's latent statistics applied to (normalize) or
// taken off (un-normalize) a latent; empty (after an error line) without
// that autoencoder.
vx::Tensor<float> normalize_video_latents(VAE* autoencoder, int n_threads, const vx::Tensor<float>& latents);
vx::Tensor<float> un_normalize_video_latents(VAE* autoencoder, int n_threads, const vx::Tensor<float>& latents);

} // namespace LTXAV
