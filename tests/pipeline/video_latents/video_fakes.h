// A generation context for the video latent preparation set up by hand: an
// autoencoder that pools f x f pixels and groups frames the way the family's
// autoencoder does, so every encoded frame shows where it came from, and a
// diffusion runner that only carries the description the family is told by
// (the request tests' stub).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/model.h"
#include "model/audio/wav2vec2.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/request/request_fixture.h"
#include "pipeline/diffusion_engine_internals.h"

namespace video_test {

using request_test::cpu;

// Encodes pixels [W, H, T, C, 1] (or an image [W, H, C, 1]) to
// [W/f, H/f, t, channels, 1] with t the context's latent frames of T: latent
// frame i is pixel frame min(T - 1, 4 i) (8 i for 32-pixel cells), channel k
// the pooled pixel channel k % C plus k; in the diffusion model's space the
// values are doubled. Records every input shape; `fail_at` makes that encode
// (0-based) fail.
class FrameVAE : public VAE {
public:
    FrameVAE(VXVersion version, int latent_channels) : VAE(version, cpu(), "frame", nullptr), channels_(latent_channels) {
        signed_pixel_range_ = false;
    }

    std::vector<vx::TensorShape> encoded;
    std::vector<vx::Tensor<float>> inputs;
    int fail_at = -1;

    std::string get_desc() override { return "frame_vae"; }
    int get_encoder_output_channels(int) override { return channels_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    // The expected latent value of pooled pixel mean `pooled` in channel k.
    static float latent_value(float pooled, int64_t k) { return 2.0f * (pooled + static_cast<float>(k)); }

    vx::Tensor<float> _compute(int, const vx::Tensor<float>& x, bool decode) override {
        if (decode) {
            return {};
        }
        encoded.push_back(x.shape());
        inputs.push_back(x);
        if (static_cast<int>(encoded.size()) - 1 == fail_at) {
            return {};
        }
        const bool video = x.dim() == 5;
        const int64_t f = scale_factor_for(version());
        const int64_t W = x.shape()[0], H = x.shape()[1];
        const int64_t T = video ? x.shape()[2] : 1;
        const int64_t C = video ? x.shape()[3] : x.shape()[2];
        const int64_t group = f == 32 ? 8 : 4;
        const int64_t t = video ? (T - 1) / group + 1 : 1;
        const int64_t w = W / f, h = H / f;
        vx::Tensor<float> out({w, h, t, channels_, 1});
        for (int64_t k = 0; k < channels_; ++k) {
            for (int64_t i = 0; i < t; ++i) {
                const int64_t src_t = std::min(T - 1, i * group);
                for (int64_t y = 0; y < h; ++y) {
                    for (int64_t c = 0; c < w; ++c) {
                        double sum = 0.0;
                        for (int64_t dy = 0; dy < f; ++dy) {
                            for (int64_t dx = 0; dx < f; ++dx) {
                                sum += x.values()[(((k % C) * T + src_t) * H + y * f + dy) * W + c * f + dx];
                            }
                        }
                        out.values()[((k * t + i) * h + y) * w + c] =
                            static_cast<float>(sum / double(f * f)) + static_cast<float>(k);
                    }
                }
            }
        }
        return out;
    }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) override {
        return raw;
    }
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& l) override {
        vx::Tensor<float> out = l;
        out *= 2.0f;
        return out;
    }
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& l) override {
        vx::Tensor<float> out = l;
        out *= 0.5f;
        return out;
    }

private:
    int channels_;
};

// Encodes a waveform [L, 1, 2, 1] to its first 64 x (L / 800) samples of
// channel 0 as [L / 800, 2, 32, 1], keeping what it was handed.
class WaveAudioVAE : public AudioVAERunner {
public:
    WaveAudioVAE() : AudioVAERunner(cpu(), nullptr) {}
    std::vector<vx::Tensor<float>> waves;
    std::string get_desc() override { return "wave_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t get_params_mem_size() override { return 0; }
    vx::Tensor<float> decode(int, const vx::Tensor<float>&) override { return {}; }
    vx::Tensor<float> encode(int, const vx::Tensor<float>& wave) override {
        waves.push_back(wave);
        const int64_t steps = wave.shape()[0] / 800;
        return vx::Tensor<float>({steps, 2, 32, 1}, std::vector<float>(wave.values().begin(),
                                                                        wave.values().begin() + steps * 64));
    }
    int32_t output_sample_rate() const override { return 48000; }
    int32_t input_sample_rate() const override { return 16000; }
};

// Speech-encoder hidden states of a waveform: [3, rows, 2] with one row per
// 320 samples (50 a second at 16 kHz), value = row + 100 layer + 1000 feature.
class RowSpeechEncoder : public Wav2Vec2::Wav2Vec2ModelRunner {
public:
    RowSpeechEncoder() : Wav2Vec2ModelRunner(cpu(), nullptr) {}
    std::vector<size_t> lengths;
    vx::Tensor<float> compute(int, const std::vector<float>& waveform) override {
        lengths.push_back(waveform.size());
        const int64_t rows = static_cast<int64_t>(waveform.size()) / 320;
        vx::Tensor<float> out({3, rows, 2});
        for (int64_t l = 0; l < 2; ++l) {
            for (int64_t r = 0; r < rows; ++r) {
                for (int64_t d = 0; d < 3; ++d) {
                    out.values()[(l * rows + r) * 3 + d] = static_cast<float>(r + 100 * l + 1000 * d);
                }
            }
        }
        return out;
    }
};

// The context of one family: its version, the frame autoencoder with the
// family's latent channels and a runner with the family's description and
// video inputs.
struct Context {
    VeltrixGGML engine;
    std::shared_ptr<FrameVAE> vae;

    explicit Context(VXVersion version, const std::string& desc = "video_runner",
                     VideoInputs inputs = VideoInputs::TextOnly) {
        EngineInternals::runners(engine).version   = version;
        EngineInternals::compute(engine).n_threads = 1;
        vae = std::make_shared<FrameVAE>(version, EngineInternals::runners(engine).get_latent_channel());
        EngineInternals::runners(engine).first_stage_model = vae;
        EngineInternals::runners(engine).diffusion_model =
            std::make_shared<request_test::StubDiffusionRunner>(desc, 1, inputs);
        EngineInternals::denoising(engine).denoiser = std::make_shared<request_test::RecordingDenoiser>();
    }
};

// Pixels [W, H, C, 1] with a value per channel: `base` + 0.1 c.
inline vx::Tensor<float> flat_image(int64_t width, int64_t height, int64_t channels, float base) {
    vx::Tensor<float> image({width, height, channels, 1});
    for (int64_t c = 0; c < channels; ++c) {
        std::fill(image.values().begin() + c * width * height, image.values().begin() + (c + 1) * width * height,
                  base + 0.1f * static_cast<float>(c));
    }
    return image;
}

} // namespace video_test
