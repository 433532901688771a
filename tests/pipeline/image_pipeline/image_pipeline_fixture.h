// A generation context set up by hand for the image pipeline: an SD 1.x
// version, a toy autoencoder, a spy conditioner, an evenly falling flow
// schedule and a spy diffusion network under the real sampling driver, so that every
// stage of a generation can be watched without model files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/result_records.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "pipeline/engine_first_stage/fake_autoencoders.h"
#include "pipeline/engine_sampling/spy_diffusion_runner.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/request/request_fixture.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace image_pipeline_test {

// The toy autoencoder with diffusion latents mapped to 0.5 + latent / 10, so
// that decoded pixels follow the sampled values.
class PipelineVAE : public engine_test::ToyVAE {
public:
    PipelineVAE() : engine_test::ToyVAE(VERSION_SD1) {}
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latent) override {
        vx::Tensor<float> out = latent;
        out *= 0.1f;
        out += 0.5f;
        return out;
    }
};

struct Engine {
    request_test::Engine base{VERSION_SD1};
    std::shared_ptr<vx_test::SpyConditioner> conditioner = std::make_shared<vx_test::SpyConditioner>();
    std::shared_ptr<PipelineVAE> vae = std::make_shared<PipelineVAE>();
    // Every evaluation of the diffusion network: output x * 0.5 + the first
    // value of the condition's context.
    std::shared_ptr<spy::SpyRunner> unet = std::make_shared<spy::SpyRunner>();

    Engine() {
        unet->x_gain            = 0.5f;
        EngineInternals::runners(*base).first_stage_model = vae;
        EngineInternals::runners(*base).cond_stage_model  = conditioner;
        EngineInternals::runners(*base).diffusion_model   = unet;
        EngineInternals::denoising(*base).sampler_rng =
            EngineInternals::denoising(*base).rng; // as init does without a sampler generator of its own
        EngineInternals::runners(*base).model_manager =
            std::make_shared<ModelManager>(); // LoRAs are applied through it
    }
    VeltrixGGML* operator->() { return base.get(); }
    VeltrixGGML& operator*() { return *base; }
    VeltrixGGML* get() { return base.get(); }
};

// Sets the context's cancel mode at evaluation `call` (0-based) of the network.
inline void cancel_at(Engine& engine, size_t call, vx_cancel_mode_t mode) {
    VeltrixGGML* context = engine.get();
    engine.unet->before  = [context, call, mode](size_t index) {
        if (index == call) {
            context->set_cancel_flag(mode);
        }
        return true;
    };
}

// An image request of `batch` 64 x 64 images, 4 euler_a steps, seed 100.
inline vx::ImageConfig small_request(int32_t batch = 3) {
    vx::ImageConfig config;
    config.prompt          = "a red cube";
    config.negative_prompt = "";
    config.width           = 64;
    config.height          = 64;
    config.batch_count     = batch;
    config.seed            = 100;
    config.sample.steps    = 4;
    config.sample.method = VX_SAMPLE_METHOD_EULER_A;
    return config;
}

// The outcome of one generate_image call.
struct Outcome {
    bool ok = false;
    vx::Image* images = nullptr;
    int32_t count = 0;
    std::vector<nlohmann::json> infos;

    Outcome() = default;
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
    ~Outcome() { vx::free_images(images, count); }
    // The pixel bytes of image i.
    std::vector<uint8_t> bytes(int32_t i) const {
        return std::vector<uint8_t>(images[i].data,
                                    images[i].data + images[i].width * images[i].height * images[i].channels);
    }

    std::vector<uint8_t> pixels(int32_t i) const {
        const vx::Image& image = images[i];
        return std::vector<uint8_t>(image.data, image.data + image.width * image.height * image.channels);
    }
};

// A context's own autoencoder, watched: every diffusion latent an encoding
// gives and every one handed to decoding is kept.
class WatchedVAE : public VAE {
public:
    explicit WatchedVAE(std::shared_ptr<VAE> inner)
        : VAE(inner->version(), engine_test::cpu(), "watched", nullptr), inner_(std::move(inner)) {}
    std::vector<vx::Tensor<float>> encoded;
    std::vector<vx::Tensor<float>> decoded;

    std::string get_desc() override { return inner_->get_desc(); }
    vx::Tensor<float> _compute(int, const vx::Tensor<float>&, bool) override { return {}; }
    int get_encoder_output_channels(int channels) override { return inner_->get_encoder_output_channels(channels); }
    vx::TilingConfig resolve_tiling_params(const vx::TilingConfig& tiling) const override {
        return inner_->resolve_tiling_params(tiling);
    }
    vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling, bool circular_x,
                             bool circular_y) override {
        return inner_->encode(n_threads, x, tiling, circular_x, circular_y);
    }
    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                             bool circular_x, bool circular_y, bool silent) override {
        return inner_->decode(n_threads, z, tiling, video, circular_x, circular_y, silent);
    }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override {
        return inner_->vae_output_to_latents(raw, generator);
    }
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override {
        decoded.push_back(latents);
        return inner_->diffusion_to_vae_latents(latents);
    }
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override {
        encoded.push_back(inner_->vae_to_diffusion_latents(latents));
        return encoded.back();
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        inner_->get_param_tensors(tensors);
    }

private:
    std::shared_ptr<VAE> inner_;
};

inline void run(Engine& engine, const vx::ImageConfig& config, Outcome* out) {
    out->ok = vx::pipeline::generate_image(vx::test::generation(engine.get()), &config, &out->images, &out->count,
                                           &out->infos);
}

} // namespace image_pipeline_test
