// A generation context set up for sampling passes with the spy runner: a
// flow denoiser without shift (c_skip 1, c_out -sigma, c_in 1, t = 1000 sigma),
// conditions whose spy outputs are 1 (positive), 0 (negative) and -1 (image),
// and a zero latent of [4, 4, 2, 1].
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_sampling/spy_diffusion_runner.h"
#include "runtime/denoiser.h"
#include "pipeline/diffusion_engine_internals.h"

namespace sampling_test {

inline vx::Tensor<float> filled(vx::TensorShape shape, float value) {
    vx::Tensor<float> t(std::move(shape));
    std::fill(t.values().begin(), t.values().end(), value);
    return t;
}

// N + 1 evenly spaced sigmas from 1 to 0.
inline std::vector<float> even_sigmas(int steps) {
    std::vector<float> sigmas;
    for (int i = 0; i <= steps; i++) {
        sigmas.push_back(1.0f - (float)i / (float)steps);
    }
    sigmas.back() = 0.0f;
    return sigmas;
}

// The step a spy call belongs to, from its timestep (t = 1000 sigma) and the
// even schedule of `steps` steps.
inline int step_of(const spy::Call& call, int steps) {
    return (int)std::lround((1.0f - call.timesteps.at(0) / 1000.0f) * (float)steps) + 1;
}

struct Pass {
    vx_sample_method_t method      = VX_SAMPLE_METHOD_EULER;
    const char* args            = nullptr;
    std::vector<float> sigmas   = even_sigmas(5);
    bool with_uncond            = true;
    bool with_img               = false;
    bool first_pass             = true;
    vx::Tensor<float> mask;
    vx::Tensor<float> control_hint;
    const vx::CacheConfig* cache = nullptr;
    std::vector<vx::Tensor<float>> ref_latents;
};

class SamplingTest : public ::testing::Test {
protected:
    VeltrixGGML context;
    std::shared_ptr<spy::SpyRunner> spy = std::make_shared<spy::SpyRunner>();
    std::shared_ptr<DiffusionModelRunner> runner;
    VXCondition cond;
    VXCondition uncond;
    VXCondition img_cond;
    vx::GuidanceConfig guidance;
    float eta = 0.0f;
    // The sample settings the latest record points at: the pass's method,
    // arguments and eta with the fixture's guidance.
    mutable vx::SampleConfig settings;
    vx::Tensor<float> init = filled({4, 4, 2, 1}, 0.0f);
    vx::Tensor<float> noise;

    // The text progress bar stays off while a test samples.
    static void quiet_progress(int, int, float, void*) {}

    void TearDown() override { vx_set_progress_callback(nullptr, nullptr); }

    void SetUp() override {
        vx_set_progress_callback(quiet_progress, nullptr);
        EngineInternals::runners(context).version         = VERSION_SD3;
        EngineInternals::denoising(context).denoiser      = std::make_shared<DiscreteFlowDenoiser>(1.0f);
        EngineInternals::denoising(context).sampler_rng   = EngineInternals::denoising(context).rng;
        EngineInternals::compute(context).n_threads       = 1;
        runner              = spy;
        EngineInternals::runners(context).diffusion_model = runner;
        cond.c_context     = filled({4, 3, 1}, 1.0f);
        uncond.c_context   = filled({4, 3, 1}, 0.0f);
        img_cond.c_context = filled({4, 3, 1}, -1.0f);
        guidance.txt_cfg   = 3.0f;
        guidance.img_cfg   = 2.0f;
    }

    // A pass of the spy runner from init (with noise) under the fixture's guidance.
    SamplingPassRecord record(const Pass& p) const {
        SamplingPassRecord r;
        r.pass.runner                = runner;
        r.pass.inverse_noise_scaling = false;
        r.pass.first                 = p.first_pass;
        settings.method              = p.method;
        settings.args                = p.args;
        settings.eta                 = eta;
        settings.guidance            = guidance;
        r.plan.sigmas                = p.sigmas;
        r.plan.sample                = &settings;
        r.plan.cache                 = p.cache;
        r.inputs.init_latent         = init;
        r.inputs.noise               = noise;
        r.inputs.cond                = &cond;
        r.inputs.uncond              = p.with_uncond ? &uncond : nullptr;
        r.inputs.img_cond            = p.with_img ? &img_cond : nullptr;
        r.inputs.control_hint        = &p.control_hint;
        r.inputs.ref_latents         = &p.ref_latents;
        r.inputs.denoise_mask        = &p.mask;
        return r;
    }

    vx::Tensor<float> run(const Pass& p) { return context.sample(record(p)); }

    // Spy calls whose context is the given condition's.
    size_t calls_for(const VXCondition& c) const {
        size_t n = 0;
        for (const spy::Call& call : spy->calls) {
            n += call.context == &c.c_context ? 1 : 0;
        }
        return n;
    }
};

} // namespace sampling_test
