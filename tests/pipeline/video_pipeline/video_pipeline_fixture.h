// A generation context for the video pipeline set up by hand: spy diffusion
// runners (main and high-noise expert) that record every evaluation, a
// conditioner that records its prompts, an autoencoder that decodes any
// latent video into grey frames of the family's frame count and size (noting
// the progress stage it decodes in), and an
// audio autoencoder that decodes an audio latent into a known waveform.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/engine_conditioning/spy_conditioner.h"
#include "pipeline/engine_sampling/spy_diffusion_runner.h"
#include "model/vae/audio_vae.h"
#include "model_io/model_manager.h"
#include "model/vae/vae.h"
#include "core/records/config_records.h"
#include "pipeline/diffusion_engine.h"
#include "core/records/result_records.h"
#include "runtime/denoiser.h"
#include "pipeline/diffusion_engine_internals.h"

namespace video_pipeline_test {

// Decodes a latent video [w, h, t, C, 1] into frames [w f, h f, T, 3, 1] of
// 0.5, T the context's pixel frames of t latent frames; records every input.
class GreyVideoVAE : public VAE {
public:
    GreyVideoVAE(VXVersion version, const VeltrixGGML* engine)
        : VAE(version, spy::cpu_backend(), "grey", nullptr), engine_(engine) {}

    std::vector<vx::TensorShape> decoded;
    std::vector<int32_t> decode_stages; // the context's progress stage at each decode

    std::string get_desc() override { return "grey_vae"; }
    int get_encoder_output_channels(int channels) override { return channels; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    vx::Tensor<float> _compute(int, const vx::Tensor<float>&, bool) override { return {}; }
    vx::Tensor<float> decode(int, const vx::Tensor<float>& z, vx::TilingConfig, bool, bool, bool, bool) override {
        decoded.push_back(z.shape());
        decode_stages.push_back(EngineInternals::progress(*engine_).progress.stage);
        const int64_t f      = scale_factor_for(version());
        const int64_t frames =
            EngineInternals::runners(*engine_).latent_frames_to_video_frames(static_cast<int>(z.shape()[2]));
        return vx::Tensor<float>::full({z.shape()[0] * f, z.shape()[1] * f, frames, 3, 1}, 0.5f);
    }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) override {
        return raw;
    }
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& l) override { return l; }
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& l) override { return l; }

private:
    const VeltrixGGML* engine_;
};

// Decodes an audio latent into `samples` x 2 values: channel c, sample i is
// c + i / samples. Records the latents it was given.
class RampAudioVAE : public AudioVAERunner {
public:
    RampAudioVAE() : AudioVAERunner(spy::cpu_backend(), nullptr) {}
    int64_t samples = 48000;
    std::vector<vx::TensorShape> latents;
    std::string get_desc() override { return "ramp_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t get_params_mem_size() override { return 0; }
    vx::Tensor<float> encode(int, const vx::Tensor<float>&) override { return {}; }
    vx::Tensor<float> decode(int, const vx::Tensor<float>& latent) override {
        latents.push_back(latent.shape());
        vx::Tensor<float> wave({samples, 2});
        for (int64_t c = 0; c < 2; ++c) {
            for (int64_t i = 0; i < samples; ++i) {
                wave.values()[c * samples + i] = static_cast<float>(c) + static_cast<float>(i) / samples;
            }
        }
        return wave;
    }
    int32_t output_sample_rate() const override { return 32000; }
};

// The context of one video family: spy runners, the recording conditioner,
// the grey autoencoder and a flow denoiser without shift (t = 1000 sigma).
struct VideoEngine {
    VeltrixGGML engine;
    std::shared_ptr<spy::SpyRunner> main = std::make_shared<spy::SpyRunner>();
    std::shared_ptr<spy::SpyRunner> high;
    std::shared_ptr<vx_test::SpyConditioner> conditioner = std::make_shared<vx_test::SpyConditioner>();
    std::shared_ptr<GreyVideoVAE> vae;

    static void quiet_progress(int, int, float, void*) {}

    explicit VideoEngine(VXVersion version, bool high_noise = false) {
        vx_set_progress_callback(quiet_progress, nullptr);
        EngineInternals::runners(engine).version          = version;
        EngineInternals::compute(engine).n_threads        = 1;
        EngineInternals::denoising(engine).denoiser       = std::make_shared<DiscreteFlowDenoiser>(1.0f);
        EngineInternals::denoising(engine).sampler_rng    = EngineInternals::denoising(engine).rng;
        EngineInternals::runners(engine).diffusion_model  = main;
        EngineInternals::runners(engine).cond_stage_model = conditioner;
        EngineInternals::runners(engine).model_manager =
            std::make_shared<ModelManager>(); // LoRAs are applied through it
        vae                     = std::make_shared<GreyVideoVAE>(version, &engine);
        EngineInternals::runners(engine).first_stage_model = vae;
        if (high_noise) {
            high                               = std::make_shared<spy::SpyRunner>();
            EngineInternals::runners(engine).high_noise_diffusion_model = high;
        }
    }
    ~VideoEngine() { vx_set_progress_callback(nullptr, nullptr); }

    VeltrixGGML* get() { return &engine; }
};

// What one generate_video call handed out; frees it.
struct VideoOutcome {
    bool ok              = false;
    vx::Image* frames    = nullptr;
    int32_t count        = 0;
    vx::Audio* audio     = nullptr;
    int32_t fps          = 0;
    nlohmann::json info;
    std::string log; // warnings and errors of the call

    ~VideoOutcome() {
        vx::free_images(frames, count);
        vx::free_audio(audio);
    }
};

// N + 1 evenly spaced sigmas from 1 to 0.
inline std::vector<float> even_sigmas(int steps) {
    std::vector<float> sigmas;
    for (int i = 0; i <= steps; i++) {
        sigmas.push_back(1.0f - static_cast<float>(i) / static_cast<float>(steps));
    }
    return sigmas;
}

// The first timestep each spy evaluation saw.
inline std::vector<float> first_timesteps(const spy::SpyRunner& runner) {
    std::vector<float> out;
    for (const spy::Call& call : runner.calls) {
        out.push_back(call.timesteps.at(0));
    }
    return out;
}

} // namespace video_pipeline_test
