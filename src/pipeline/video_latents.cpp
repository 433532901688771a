// The latents of a video generation (see video_latents.h): the start and end
// images read at the request's size, the version's own latents through its
// record's hook, the zero starting latent when the hook made none, and the
// sound latent packed behind the video channels.
#include "pipeline/video_latents.h"

#include "core/log.h"
#include "core/media/video_frames.h"
#include "core/tensor/audio_video_packing.h"
#include "pipeline/generation_context.h"
#include "pipeline/request.h"
#include "pipeline/video_latent_services.h"
#include "registry/model_registry.h"

namespace vx::pipeline {

std::optional<ImageGenerationLatents> prepare_video_generation_latents(GenerationContext* context_ptr,
                                                                       const vx::VideoConfig* config_ptr,
                                                                       GenerationRequest* request_ptr,
                                                                       const RefImageParams& ref_params) {
    GenerationContext& context    = *context_ptr;
    const vx::VideoConfig& config = *config_ptr;
    GenerationRequest& request    = *request_ptr;
    const int channels            = context.get_image_channels();

    VideoFrameImages in;
    if (config.init_image.data != nullptr) {
        in.start = ensure_image_tensor_channels(frames::image_tensor(config.init_image, request.width, request.height),
                                                channels);
        if (in.start.empty()) {
            LOG_ERROR("invalid init image");
            return std::nullopt;
        }
    }
    if (config.end_image.data != nullptr) {
        in.end = ensure_image_tensor_channels(frames::image_tensor(config.end_image, request.width, request.height),
                                              channels);
        if (in.end.empty()) {
            LOG_ERROR("invalid end image");
            return std::nullopt;
        }
    }

    ImageGenerationLatents latents;
    if (const PrepareVideoLatentsFn prepare = video_latent_hooks(context.version().record()).prepare) {
        EngineVideoServices services(context);
        VideoLatentRequest numbers = video_latent_request(request);
        if (!prepare(services, config, numbers, ref_params, in, latents)) {
            return std::nullopt;
        }
        request.video_frames = numbers.video_frames;
    }

    if (latents.init_latent.empty()) {
        latents.init_latent = context.generate_init_latent(request.width, request.height, request.video_frames, true);
    }
    // An audio latent generated beside the video goes behind its latent frames.
    if (!latents.audio_latent.empty()) {
        if (!latents.denoise_mask.empty()) {
            latents.denoise_mask =
                pack_audio_and_video_denoise_mask(latents.denoise_mask, latents.init_latent, latents.audio_latent);
        }
        latents.init_latent = pack_audio_and_video_latents(latents.init_latent, latents.audio_latent);
    }
    return latents;
}

} // namespace vx::pipeline
