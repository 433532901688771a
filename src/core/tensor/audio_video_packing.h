// The packed latent of the video families that generate sound: the video
// latent's channels followed by the sound latent's values flat in extra
// channels, zero-padded to the end of the last one.
//
// A video latent is [w, h, frames, channels, 1] (5-D) or [w, h, frames,
// channels] (4-D), dimension 0 fastest.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

namespace vx {

// The video latent with the audio latent's values flat behind its channels:
// C + ceil(A / (w h t)) channels, zero-padded to the end of the last one. An
// empty audio latent returns a copy of the video latent.
Tensor<float> pack_audio_and_video_latents(const Tensor<float>& video_latent, const Tensor<float>& audio_latent);

// The denoise mask of the packed latent: the video mask (one channel is
// broadcast to every video channel) followed by extra channels of ones. A
// mask that already has the packed channel count is returned as it is; an
// empty mask or audio latent returns a copy of the mask.
Tensor<float> pack_audio_and_video_denoise_mask(const Tensor<float>& video_mask, const Tensor<float>& video_latent,
                                                const Tensor<float>& audio_latent);

// The `steps` x `per_step` values that start right after `video_channels`
// channels of a packed latent, shaped `shape`; empty when the packed latent
// does not hold them.
Tensor<float> unpack_audio_values(const Tensor<float>& packed, int32_t steps, int32_t video_channels,
                                  int64_t per_step, TensorShape shape);

// A packed latent split into its video channels and sound latent.
struct SplitLatent {
    Tensor<float> video;
    Tensor<float> audio; // empty for a latent without extra channels
    bool packed = false; // the latent has channels beyond the video's
};

// The sound latent of `steps` steps behind `video_channels` channels, in one
// family's layout; empty when the packed latent does not hold it.
using UnpackAudioFn = Tensor<float> (*)(const Tensor<float>& packed, int32_t steps, int32_t video_channels);

// The latent's first `video_channels` channels and, when it has more, the
// sound latent `unpack` reads behind them (empty after a failed read or
// without `unpack`).
SplitLatent split_packed_latent(const Tensor<float>& latent, int32_t audio_latent_steps, int32_t video_channels,
                                UnpackAudioFn unpack);

} // namespace vx
