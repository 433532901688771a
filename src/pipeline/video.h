// Video generation: the records the video road hands to conditioning and to
// the diffusion network, and the video pipeline: one call resolves a video
// request, prepares its latents, conditions the prompts, samples with the
// high-noise expert and then the main model, optionally enlarges and refines
// the latent video, decodes the sound of the audio-video families and the
// frames. SD 1.x models with AnimateDiff motion modules go through the image
// pipeline as one batch of frames.
//
// Everything runs on the calling thread inside the context's execution
// scope. Cancellation (VX_CANCEL_ALL) is read before each sampling pass, the
// latent upscale, its refine pass, the audio decode and the frame decode.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;

// Runs one video generation. Every out-pointer may be null and is cleared
// first. On success `frames` receives `*frame_count` heap frames (free them
// with vx::free_images), `audio` the heap sound or null (free it with
// vx::free_audio), `fps` the frame rate and `info` the generation-info
// document; what an absent out-pointer would have received is freed here.
// False after an error line; nothing is handed out then.
bool generate_video(GenerationContext* context, const VideoConfig* config, Image** frames, int32_t* frame_count,
                    Audio** audio, int32_t* fps, nlohmann::json* info);

// A decoded waveform [samples, channels] (or [samples]) as heap sound with
// the channels of one sample adjacent, at the audio autoencoder's output
// rate (0 without one). Null for no context, an empty waveform or a failed
// allocation.
Audio* waveform_to_vx_audio(const GenerationContext* context, const Tensor<float>& waveform);

// The frames of a finished latent video: decoded (video channels only),
// cut to the request's frame count, as a heap array of `*count` frames. Null
// after an error line.
Image* decode_video_outputs(GenerationContext* context, const GenerationRequest& request, const Tensor<float>& latent,
                            int32_t* count);

} // namespace vx::pipeline
