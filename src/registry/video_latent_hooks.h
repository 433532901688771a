// How a video version's own latents are made and carried on the video road:
// the family's preparation of the starting latent and conditioning tensors of
// a request, the sound latent its video latent carries, the latent upscale of
// its hires pass with the re-conditioning before the refine pass, and what
// its conditions take from the latents. The family sets them on its records
// (src/families/<family>.cpp) and writes them in its folder; the video road
// (pipeline/video_latents.cpp, pipeline/video.cpp) calls them through
// VideoLatentServices, which lends them what they need of the loaded model.
// Every hook may be null: the generic road then does without it.
//
// Video latents are [w, h, frames, channels, 1] (5-D) or [w, h, frames,
// channels] (4-D), dimension 0 fastest; images [W, H, C, 1].
#pragma once

#include <cstdint>
#include <memory>

#include "core/execution/backend_assignment.h"
#include "core/records/config_records.h"
#include "core/records/generation_latents.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"
#include "registry/ref_image_presets.h"

class AudioVAERunner;
class DiffusionModelRunner;
class ModelManager;
class VAE;
class VXBackendManager;
struct VXCondition;

namespace vx {

// What the video road lends a family's hooks of the loaded model.
class VideoLatentServices {
public:
    virtual ~VideoLatentServices() = default;

    virtual int compute_threads() const = 0;
    // Pixels [W, H, C, N] or a pixel video [W, H, T, C, 1] to diffusion latents; empty on failure.
    virtual Tensor<float> encode_first_stage(const Tensor<float>& pixels) = 0;
    // A zero video latent [w, h, latent frames, C, 1] of `frames` frames.
    virtual Tensor<float> video_init_latent(int width, int height, int frames) const = 0;
    virtual int video_frames_to_latent_frames(int frames) const = 0;
    // Tokens of the diffusion network for one frame of width x height pixels.
    virtual int64_t image_seq_len(int width, int height) const = 0;
    virtual int latent_channels() const = 0;
    virtual int image_channels() const = 0;
    // The image [W, H, C, N] with `channels` channels (see
    // ensure_image_tensor_channels of pipeline/image_latents.h); empty after
    // an error line for a conversion it refuses.
    virtual Tensor<float> with_image_channels(Tensor<float> image, int channels) const = 0;
    // The CLIP vision embedding of an image (see VeltrixGGML::get_clip_vision_output).
    virtual Tensor<float> clip_vision_output(const Tensor<float>& image, bool return_pooled, int clip_skip,
                                             bool zero_image) = 0;
    virtual bool has_audio_encoder() const = 0;
    // The speech encoder's hidden states of driving audio; empty (after an error line) on failure.
    virtual Tensor<float> audio_embedding(const Audio& audio) = 0;
    // Null when none is loaded.
    virtual AudioVAERunner* audio_autoencoder() const = 0;
    virtual VAE* autoencoder() const = 0;
    virtual const DiffusionModelRunner* diffusion_model() const = 0;
    // What a latent upscaler loaded for one call needs: the model manager (may
    // be null), the back-ends of the upscaler module and its graph budget.
    virtual std::shared_ptr<ModelManager> model_manager() const = 0;
    virtual VXBackendManager& backend_manager() = 0;
    virtual uint64_t max_graph_vram_bytes(VXBackendModule module) = 0;
};

// The numbers of a resolved video request the hooks read.
struct VideoLatentRequest {
    int32_t width            = 0;
    int32_t height           = 0;
    int32_t video_frames     = 0;
    int32_t fps              = 0;
    int32_t vae_scale_factor = 0;
    int64_t seed             = 0;
    float strength           = 1.0f;
    HiresConfig hires;
};

// The start and end images of a request at the request's size, with the
// image channels of the model; empty when not given.
struct VideoFrameImages {
    Tensor<float> start;
    Tensor<float> end;
};

// Fills the family's part of the latents of a request (the starting latent,
// its mask, the concatenated and reference tensors, the sound latent); the
// road makes the zero starting latent when the hook leaves none. May change
// request.video_frames. False after an error line.
using PrepareVideoLatentsFn = bool (*)(VideoLatentServices& services, const VideoConfig& config,
                                       VideoLatentRequest& request, const RefImageParams& ref_params,
                                       const VideoFrameImages& images, ImageGenerationLatents& latents);
// The sound latent of `audio_latent_steps` steps stored behind
// `video_channels` channels of a packed latent; empty when the extra
// channels cannot hold it.
using UnpackAudioLatentFn = Tensor<float> (*)(const Tensor<float>& packed_latent, int32_t audio_latent_steps,
                                              int32_t video_channels);
// The refusals of a hires request the version's videos cannot serve; false after an error line.
using CheckVideoHiresFn = bool (*)(const VideoConfig& config, const HiresConfig& hires);
// The sampled latent enlarged by the learned upscaler the hires request names
// (the MODEL upscaler); empty after an error line.
using UpscaleVideoLatentFn = Tensor<float> (*)(VideoLatentServices& services, const HiresConfig& hires,
                                               int32_t vae_scale_factor, const Tensor<float>& latent,
                                               int32_t audio_latent_frames);
// After the upscale, with the hires request at the enlarged size and frame
// count: fits what else the latent carries (its sound latent) to it. False
// after an error line.
using FitUpscaledVideoFn = bool (*)(VideoLatentServices& services, const VideoLatentRequest& hires_request,
                                    ImageGenerationLatents& latents, Tensor<float>& latent);
// The latent, denoise mask and position table of the refine pass (mask and
// positions stay empty when it needs none). False after an error line.
using RefineVideoLatentFn = bool (*)(VideoLatentServices& services, const VideoConfig& config,
                                     const VideoLatentRequest& hires_request, const ImageGenerationLatents& latents,
                                     Tensor<float>* latent, Tensor<float>* mask, Tensor<float>* positions);
// What a condition of the video road takes from the latents beyond the
// concatenated channels and the CLIP vision output.
using CompleteVideoConditionFn = void (*)(const ImageGenerationLatents& latents, bool negative,
                                          VXCondition* condition);

struct VideoLatentHooks {
    PrepareVideoLatentsFn prepare = nullptr; // null: the zero starting latent
    // Null: the video latent carries no sound latent.
    UnpackAudioLatentFn unpack_audio = nullptr;
    CheckVideoHiresFn check_hires = nullptr; // null: hires requests are refused
    // Null, or a request that names an interpolating upscaler: the
    // interpolating latent upscale to the hires target.
    UpscaleVideoLatentFn upscale       = nullptr;
    FitUpscaledVideoFn fit_upscaled    = nullptr; // null: nothing to fit
    RefineVideoLatentFn refine         = nullptr; // null: the upscaled latent as it is
    CompleteVideoConditionFn complete_condition = nullptr; // null: nothing more
};

} // namespace vx

struct ModelDefinition;

// The record's video hooks; empty ones for a null record (an unknown version).
const vx::VideoLatentHooks& video_latent_hooks(const ModelDefinition* record);
