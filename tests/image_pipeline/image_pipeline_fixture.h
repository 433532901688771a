// A generation context set up by hand for the image pipeline: an SD 1.x
// version, a toy autoencoder, a spy conditioner, an evenly falling flow
// schedule and a recording sampling pass (sampling_spy below), so that every
// stage of a generation can be watched without model files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_conditioning/spy_conditioner.h"
#include "engine_first_stage/fake_autoencoders.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/result_records.h"
#include "request/request_fixture.h"

namespace image_pipeline_test {

// What one sampling pass was given.
struct SampleCall {
    vx::TensorShape latent_shape;
    float first_noise = 0.0f;
    std::vector<float> sigmas;
    bool first_pass  = false;
    bool had_uncond  = false;
    bool had_mask    = false;
};

// The sampling pass of the tests: records its call, runs `on_sample` (which
// may cancel or fail the pass) and returns 10.5 + 0.05 x noise, which the toy
// autoencoder decodes to 0.5 + 0.05 x noise.
struct SamplingSpy {
    std::vector<SampleCall> calls;
    std::function<bool(size_t call)> on_sample; // false: the pass fails
    int lora_applications = 0;
    uint32_t last_lora_count = 0;
    bool fail_loras = false;
};

SamplingSpy& sampling_spy();

struct Engine {
    request_test::Engine base{VERSION_SD1};
    std::shared_ptr<vx_test::SpyConditioner> conditioner = std::make_shared<vx_test::SpyConditioner>();
    std::shared_ptr<engine_test::ToyVAE> vae = std::make_shared<engine_test::ToyVAE>(VERSION_SD1);

    Engine() {
        sampling_spy()                 = SamplingSpy{};
        base->first_stage_model        = vae;
        base->cond_stage_model         = conditioner;
        base->diffusion_model          = std::make_shared<request_test::StubDiffusionRunner>("unet", 1);
    }
    VeltrixGGML* operator->() { return base.get(); }
    VeltrixGGML* get() { return base.get(); }
};

// Sets the context's cancel mode while sampling pass `call` (0-based) runs.
inline void cancel_at(Engine& engine, size_t call, vx_cancel_mode_t mode) {
    VeltrixGGML* context     = engine.get();
    sampling_spy().on_sample = [context, call, mode](size_t index) {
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
    config.sample.method = EULER_A_SAMPLE_METHOD;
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

    std::vector<uint8_t> pixels(int32_t i) const {
        const vx::Image& image = images[i];
        return std::vector<uint8_t>(image.data, image.data + image.width * image.height * image.channels);
    }
};

inline void run(Engine& engine, const vx::ImageConfig& config, Outcome* out) {
    out->ok = vx::pipeline::generate_image(engine.get(), &config, &out->images, &out->count, &out->infos);
}

} // namespace image_pipeline_test
