// A generation context set up by hand for the latent preparation: a pooling
// autoencoder whose every step shows in the values, and the requests and
// plans of image records resolved against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"
#include "pipeline/request/request_fixture.h"
#include "support/fixture_values.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace latents_test {

// Encodes by averaging f x f cells: raw channel k is the pooled input
// channel k % C plus k / 4; the latents are the first half of the raw
// channels, doubled in the diffusion model's space. The generating script
// (tests/fixtures/image_latents/make_refs.py) computes the same.
class PoolVAE : public VAE {
public:
    PoolVAE(VXVersion version, int latent_channels, std::string desc = "pool_vae", bool video_latent = false)
        : VAE(version, request_test::cpu(), "pool", nullptr),
          latent_channels_(latent_channels),
          desc_(std::move(desc)),
          video_latent_(video_latent) {
        signed_pixel_range_ = false;
    }

    std::vector<vx::TensorShape> encoded; // input shapes of every encode
    int fail_at = -1;                     // index of the encode that fails; -1: none

    std::string get_desc() override { return desc_; }
    int get_encoder_output_channels(int) override { return 2 * latent_channels_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    vx::Tensor<float> _compute(int, const vx::Tensor<float>& x, bool decode) override {
        if (decode) {
            return {};
        }
        encoded.push_back(x.shape());
        if (static_cast<int>(encoded.size()) - 1 == fail_at) {
            return {};
        }
        const int64_t f = scale_factor_for(version());
        const int64_t W = x.shape()[0], H = x.shape()[1], C = x.shape()[2];
        const int64_t w = W / f, h = H / f, R = 2 * latent_channels_;
        vx::Tensor<float> out({w, h, R, 1});
        for (int64_t k = 0; k < R; ++k) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t c = 0; c < w; ++c) {
                    double sum = 0.0;
                    for (int64_t dy = 0; dy < f; ++dy) {
                        for (int64_t dx = 0; dx < f; ++dx) {
                            sum += x.values()[((k % C) * H + y * f + dy) * W + c * f + dx];
                        }
                    }
                    out.values()[(k * h + y) * w + c] = static_cast<float>(sum / double(f * f) + 0.25 * k);
                }
            }
        }
        if (video_latent_) {
            out.unsqueeze_(2);
        }
        return out;
    }
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) override {
        const size_t channel_dim = raw.dim() == 5 ? 3 : 2;
        return vx::ops::slice(raw, channel_dim, 0, latent_channels_);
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
    int latent_channels_;
    std::string desc_;
    bool video_latent_;
};

// An 8-bit image whose bytes are fixture values 0..255 (pixel after pixel,
// channels adjacent), owned by the holder.
struct OwnedImage {
    std::vector<uint8_t> bytes;
    vx::Image image;

    OwnedImage() = default;
    OwnedImage(const std::string& name, uint32_t width, uint32_t height, uint32_t channels) {
        for (float v : vx_test::fixture_values(name, int64_t{width} * height * channels, 0.0, 255.0, 1.0)) {
            bytes.push_back(static_cast<uint8_t>(v));
        }
        image = {width, height, channels, bytes.data()};
    }
    OwnedImage(uint32_t width, uint32_t height, uint32_t channels, uint8_t value)
        : bytes(size_t{width} * height * channels, value) {
        image = {width, height, channels, bytes.data()};
    }
    OwnedImage(const OwnedImage&)            = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
};

struct Context {
    VeltrixGGML engine;
    std::shared_ptr<PoolVAE> vae;
    std::shared_ptr<request_test::RecordingDenoiser> denoiser = std::make_shared<request_test::RecordingDenoiser>();

    explicit Context(VXVersion version, int latent_channels = -1, bool video_latent = false) {
        EngineInternals::runners(engine).version   = version;
        EngineInternals::compute(engine).n_threads = 1;
        vae                                        = std::make_shared<PoolVAE>(
            version, latent_channels > 0 ? latent_channels : EngineInternals::runners(engine).get_latent_channel(),
            "pool_vae", video_latent);
        EngineInternals::runners(engine).first_stage_model = vae;
        EngineInternals::denoising(engine).denoiser        = denoiser;
    }
};

// One preparation: the request and plan resolved from the record, then the
// latents; the request and plan stay for inspection.
struct Prepared {
    std::unique_ptr<vx::pipeline::GenerationRequest> request;
    std::unique_ptr<vx::pipeline::SamplePlan> plan;
    std::optional<vx::pipeline::ImageGenerationLatents> latents;

    Prepared(Context& setup, const vx::ImageConfig& config, const RefImageParams& params = {}) {
        request = std::make_unique<vx::pipeline::GenerationRequest>(vx::test::generation(setup.engine), &config);
        plan    = std::make_unique<vx::pipeline::SamplePlan>(vx::test::generation(setup.engine), &config, *request);
        latents = vx::pipeline::prepare_image_generation_latents(vx::test::generation(&setup.engine), &config,
                                                                 request.get(), plan.get(), params);
    }
};

inline vx::ImageConfig image_config(int32_t width, int32_t height) {
    vx::ImageConfig config;
    config.width  = width;
    config.height = height;
    config.seed   = 7;
    return config;
}

// A 64 x 64 request with one reference image (which must outlive the record).
inline vx::ImageConfig config_with_reference(vx::Image* reference) {
    vx::ImageConfig config = image_config(64, 64);
    config.ref_images      = reference;
    config.ref_image_count = 1;
    return config;
}

} // namespace latents_test
