// What the video road lends the video families' latent hooks of a context
// (registry/video_latent_hooks.h), and the request numbers it hands them.
#pragma once

#include "registry/video_latent_hooks.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;

// The services over one context, for as long as the context lives.
class EngineVideoServices final : public VideoLatentServices {
public:
    explicit EngineVideoServices(GenerationContext& context) : context_(context) {}

    int compute_threads() const override;
    Tensor<float> encode_first_stage(const Tensor<float>& pixels) override;
    Tensor<float> video_init_latent(int width, int height, int frames) const override;
    int video_frames_to_latent_frames(int frames) const override;
    int64_t image_seq_len(int width, int height) const override;
    int latent_channels() const override;
    int image_channels() const override;
    Tensor<float> with_image_channels(Tensor<float> image, int channels) const override;
    Tensor<float> clip_vision_output(const Tensor<float>& image, bool return_pooled, int clip_skip,
                                     bool zero_image) override;
    bool has_audio_encoder() const override;
    Tensor<float> audio_embedding(const Audio& audio) override;
    AudioVAERunner* audio_autoencoder() const override;
    VAE* autoencoder() const override;
    const DiffusionModelRunner* diffusion_model() const override;
    std::shared_ptr<ModelManager> model_manager() const override;
    VXBackendManager& backend_manager() override;
    uint64_t max_graph_vram_bytes(VXBackendModule module) override;

private:
    GenerationContext& context_;
};

// The numbers of the request the hooks read.
VideoLatentRequest video_latent_request(const GenerationRequest& request);

} // namespace vx::pipeline
