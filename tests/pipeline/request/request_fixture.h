// A generation context set up by hand for request tests: the version, an
// identity autoencoder of a chosen version (which fixes the pixels per latent
// cell), a denoiser that records what it was asked for, and optional stub
// diffusion runners.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "model/diffusion/model.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/fake_vae.h"
#include "runtime/denoiser.h"
#include "pipeline/diffusion_engine_internals.h"

namespace request_test {

inline ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

class StubDiffusionRunner : public DiffusionModelRunner {
public:
    StubDiffusionRunner(std::string desc, int patch, VideoInputs inputs = VideoInputs::TextOnly)
        : DiffusionModelRunner(cpu(), "model.diffusion_model", nullptr), desc_(std::move(desc)), patch_(patch),
          inputs_(inputs) {}
    std::string get_desc() override { return desc_; }
    int get_patch_size() const override { return patch_; }
    VideoInputs video_inputs() const override { return inputs_; }
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string) override {}

private:
    std::string desc_;
    int patch_;
    VideoInputs inputs_;
};

// A flow denoiser whose schedules fall evenly from 1 to 0; it keeps the
// arguments of its last schedule.
class RecordingDenoiser : public DiscreteFlowDenoiser {
public:
    uint32_t steps        = 0;
    int seq_len           = -1;
    vx_scheduler_t scheduler = VX_SCHEDULER_COUNT;
    VXVersion version     = VERSION_COUNT;
    std::string args;
    int calls = 0;

    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t sched, VXVersion ver,
                                  const char* extra) override {
        steps     = n;
        seq_len   = image_seq_len;
        scheduler = sched;
        version   = ver;
        args      = extra != nullptr ? extra : "";
        ++calls;
        std::vector<float> sigmas(n + 1);
        for (uint32_t i = 0; i <= n; ++i) {
            sigmas[i] = 1.0f - static_cast<float>(i) / static_cast<float>(n == 0 ? 1 : n);
        }
        return sigmas;
    }
};

struct Engine {
    VeltrixGGML context;
    std::shared_ptr<RecordingDenoiser> recorder = std::make_shared<RecordingDenoiser>();

    // `vae_version` picks the autoencoder; VERSION_COUNT: the model's own.
    explicit Engine(VXVersion version, VXVersion vae_version = VERSION_COUNT) {
        EngineInternals::runners(context).version = version;
        EngineInternals::runners(context).first_stage_model =
            std::make_shared<FakeVAE>(vae_version == VERSION_COUNT ? version : vae_version, cpu(), nullptr);
        EngineInternals::denoising(context).denoiser = recorder;
    }

    // The component map as the model sources record it.
    void record_models(const std::map<std::string, std::string>& models) {
        if (!EngineInternals::runners(context).model_config) {
            EngineInternals::runners(context).model_config =
                std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
        }
        EngineInternals::runners(context).model_config->models = models;
    }

    VeltrixGGML* operator->() { return &context; }
    VeltrixGGML& operator*() { return context; }
    VeltrixGGML* get() { return &context; }
};

} // namespace request_test
