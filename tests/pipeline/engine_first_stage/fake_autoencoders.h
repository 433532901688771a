// Stand-ins for the context's autoencoders and diffusion runner: a toy image
// and video autoencoder that repeats each latent cell f x f times and runs
// out of memory above a cell budget, the LTX video autoencoder's statistics
// and an audio autoencoder, each recording what the engine handed it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/ltxav/ltxav_video_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"

namespace engine_test {

inline ggml_backend_t cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// What one decode call received.
struct DecodeCall {
    vx::TensorShape shape;
    vx::TilingConfig tiling;
    bool video      = false;
    bool circular_x = false;
    bool circular_y = false;
    bool silent     = false;
};

// Encoding averages nothing: it returns its input (the raw output), the raw
// output becomes latents by doubling and diffusion latents by adding 10, so
// that each step shows in the values.
template <typename Base = VAE>
class ToyAutoEncoder : public Base {
public:
    explicit ToyAutoEncoder(VXVersion version, std::string desc = "toy_vae")
        : Base(version, cpu(), "toy", nullptr), desc_(std::move(desc)) {}

    int64_t cell_budget = -1; // W x H x frames one network pass may take; -1: any
    int status_on_failure = GGML_STATUS_ALLOC_FAILED;
    bool temporal         = false;
    std::vector<DecodeCall> decodes;
    std::vector<vx::TensorShape> passes; // inputs of every network pass, decode and encode
    int encodes = 0;
    bool encode_circular_x = false;
    const RNG* latent_generator = nullptr;

    std::string get_desc() override { return desc_; }
    bool supports_temporal_tiling(VAETemporalDirection d) const override {
        return temporal && d == VAETemporalDirection::Decode;
    }
    int get_encoder_output_channels(int c) override { return c; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                             bool circular_x, bool circular_y, bool silent) override {
        decodes.push_back({z.shape(), tiling, video, circular_x, circular_y, silent});
        return VAE::decode(n_threads, z, tiling, video, circular_x, circular_y, silent);
    }
    vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling, bool circular_x,
                             bool circular_y) override {
        encodes++;
        encode_circular_x = circular_x;
        return VAE::encode(n_threads, x, tiling, circular_x, circular_y);
    }

    vx::Tensor<float> _compute(int, const vx::Tensor<float>& x, bool decode) override {
        passes.push_back(x.shape());
        const int64_t frames = x.dim() == 5 ? x.shape()[2] : 1;
        if (cell_budget >= 0 && x.shape()[0] * x.shape()[1] * frames > cell_budget) {
            this->last_compute_status_ = status_on_failure;
            return {};
        }
        this->last_compute_status_ = GGML_STATUS_SUCCESS;
        return decode ? upsample(x, VAE::scale_factor_for(this->version())) : x;
    }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override {
        latent_generator  = generator.get();
        vx::Tensor<float> out = raw;
        out *= 2.0f;
        return out;
    }
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& l) override {
        vx::Tensor<float> out = l;
        out += 10.0f;
        return out;
    }
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& l) override {
        vx::Tensor<float> out = l;
        out -= 10.0f;
        return out;
    }

    // Each cell of every plane repeated f x f times.
    static vx::Tensor<float> upsample(const vx::Tensor<float>& x, int64_t f) {
        vx::TensorShape shape = x.shape();
        const int64_t W = shape[0], H = shape[1];
        shape[0] *= f;
        shape[1] *= f;
        vx::Tensor<float> out(shape);
        const int64_t planes = x.numel() / (W * H);
        for (int64_t p = 0; p < planes; ++p) {
            for (int64_t y = 0; y < H * f; ++y) {
                for (int64_t c = 0; c < W * f; ++c) {
                    out.values()[(p * H * f + y) * W * f + c] = x.values()[(p * H + y / f) * W + c / f];
                }
            }
        }
        return out;
    }

private:
    std::string desc_;
};

using ToyVAE = ToyAutoEncoder<VAE>;

// The LTX statistics as multiplication by 3 (normalising) or division by 3.
class ToyLTXVAE : public ToyAutoEncoder<LTXVideoVAE> {
public:
    ToyLTXVAE() : ToyAutoEncoder<LTXVideoVAE>(VERSION_LTXAV, "toy_ltx_vae") {}
    std::vector<bool> directions;
    vx::Tensor<float> apply_latent_statistics(int, const vx::Tensor<float>& latents, bool normalize) override {
        directions.push_back(normalize);
        vx::Tensor<float> out = latents;
        out *= normalize ? 3.0f : 1.0f / 3.0f;
        return out;
    }
};

// Decodes a latent into a waveform of twice its length.
class ToyAudioVAE : public AudioVAERunner {
public:
    ToyAudioVAE() : AudioVAERunner(cpu(), nullptr) {}
    int decodes = 0;
    std::string get_desc() override { return "toy_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t get_params_mem_size() override { return 0; }
    vx::Tensor<float> decode(int, const vx::Tensor<float>& latent) override {
        decodes++;
        return vx::Tensor<float>({2 * latent.numel(), 1, 1, 1});
    }
    vx::Tensor<float> encode(int, const vx::Tensor<float>&) override { return {}; }
    int32_t output_sample_rate() const override { return 24000; }
};

// A diffusion runner with a chosen patch size that is never evaluated.
class PatchRunner : public DiffusionModelRunner {
public:
    explicit PatchRunner(int patch) : DiffusionModelRunner(cpu(), "model.diffusion_model", nullptr), patch_(patch) {}
    std::string get_desc() override { return "patch_runner"; }
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    int get_patch_size() const override { return patch_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string) override {}

private:
    int patch_;
};

} // namespace engine_test
