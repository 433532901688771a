// The video families' services over an engine (see video_latent_services.h).
#include "pipeline/video_latent_services.h"

#include <utility>

#include "model/vae/audio_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"
#include "pipeline/diffusion_engine_internals.h"

namespace vx::pipeline {

// The thread count is read from the engine on each call, so no copy kept here can go out of date.
int EngineVideoServices::compute_threads() const { return EngineInternals::compute(engine_).n_threads; }

Tensor<float> EngineVideoServices::encode_first_stage(const Tensor<float>& pixels) {
    return engine_.encode_first_stage(pixels);
}

// The fixed true is also what prepare_video_generation_latents passes for its fallback latent, so
// a hook that starts from this one gets the same kind of latent as a request without a hook.
Tensor<float> EngineVideoServices::video_init_latent(int width, int height, int frames) const {
    return engine_.generate_init_latent(width, height, frames, true);
}

int EngineVideoServices::video_frames_to_latent_frames(int frames) const {
    return engine_.video_frames_to_latent_frames(frames);
}

int64_t EngineVideoServices::image_seq_len(int width, int height) const {
    return engine_.get_image_seq_len(width, height);
}

int EngineVideoServices::latent_channels() const { return engine_.get_latent_channel(); }

int EngineVideoServices::image_channels() const { return engine_.get_image_channels(); }

// The image is taken by value and moved on, so a temporary passed in is not copied here.
Tensor<float> EngineVideoServices::with_image_channels(Tensor<float> image, int channels) const {
    return ensure_image_tensor_channels(std::move(image), channels);
}

Tensor<float> EngineVideoServices::clip_vision_output(const Tensor<float>& image, bool return_pooled, int clip_skip,
                                                      bool zero_image) {
    return engine_.get_clip_vision_output(image, return_pooled, clip_skip, zero_image);
}

// Tests only that an encoder is set; a hook can ask this before it calls audio_embedding.
bool EngineVideoServices::has_audio_encoder() const { return EngineInternals::runners(engine_).audio_encoder != nullptr; }

Tensor<float> EngineVideoServices::audio_embedding(const Audio& audio) { return engine_.get_audio_embedding(audio); }

// A borrowed pointer, null when no audio autoencoder is set. The engine's runners keep ownership,
// so callers must not delete it.
AudioVAERunner* EngineVideoServices::audio_autoencoder() const { return EngineInternals::runners(engine_).audio_vae.get(); }

VAE* EngineVideoServices::autoencoder() const { return EngineInternals::runners(engine_).first_stage_model.get(); }

const DiffusionModelRunner* EngineVideoServices::diffusion_model() const { return EngineInternals::runners(engine_).diffusion_model.get(); }

// Returned as a shared pointer, so the caller shares ownership, unlike with the raw pointers
// above.
std::shared_ptr<ModelManager> EngineVideoServices::model_manager() const { return EngineInternals::runners(engine_).model_manager; }

VXBackendManager& EngineVideoServices::backend_manager() { return EngineInternals::compute(engine_).backends; }

uint64_t EngineVideoServices::max_graph_vram_bytes(VXBackendModule module) {
    return EngineInternals::compute(engine_).max_graph_vram_bytes_for_module(module);
}

// The hook works on this copy, so its changes do not reach the request by themselves:
// prepare_video_generation_latents copies back video_frames and nothing else. A field added to
// VideoLatentRequest has to be filled here too, or hooks see its default.
VideoLatentRequest video_latent_request(const GenerationRequest& request) {
    VideoLatentRequest out;
    out.width            = request.width;
    out.height           = request.height;
    out.video_frames     = request.video_frames;
    out.fps              = request.fps;
    out.vae_scale_factor = request.vae_scale_factor;
    out.seed             = request.seed;
    out.strength         = request.strength;
    out.hires            = request.hires;
    return out;
}

} // namespace vx::pipeline
