// The state of one sampling pass and of one of its steps, shared by the step
// function of the sampling driver and the condition evaluation. A pass is
// built by VeltrixGGML::sample and lives for that call; a step lives for one
// call of the step function. Everything runs on the generating thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model_params.h"
#include "model/diffusion/model_params_fill.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/sampling_pass_record.h"
#include "runtime/guidance.h"
#include "runtime/sample_cache.h"

namespace vx::engine_sampling {

struct SamplingPass {
    SamplingPass(VeltrixGGML& context, DiffusionModelRunner& runner, const SamplingPassRecord& record,
                 const VXCondition& cond, const VXCondition& uncond, const VXCondition& img_cond,
                 const vx::Tensor<float>& control_hint, const vx::Tensor<float>& denoise_mask)
        : context(context), runner(runner), record(record), settings(*record.plan.sample),
          guidance(settings.guidance), cond(cond), uncond(uncond), img_cond(img_cond), control_hint(control_hint),
          denoise_mask(denoise_mask) {}

    VeltrixGGML& context;
    DiffusionModelRunner& runner;
    const SamplingPassRecord& record;
    const vx::SampleConfig& settings;   // the record's sample settings
    const vx::GuidanceConfig& guidance; // their guidance: the text and image scales
    // The record's conditions and tensors the evaluations read, an empty one
    // where the record has none.
    const VXCondition& cond;
    const VXCondition& uncond;
    const VXCondition& img_cond;
    const vx::Tensor<float>& control_hint;
    const vx::Tensor<float>& denoise_mask;

    std::vector<float> sigmas; // the schedule actually sampled
    bool last_sigma_zero = false;
    bool masked          = false;   // the mask keeps part of the init latent
    vx::Tensor<float> init_latent;  // the processed init latent the mask blends back
    DiffusionPassInputs inputs;     // what every evaluation gets beyond its condition

    // The text scale of each step where it differs from the request's
    // (guidance.txt_cfg): the "guidance_schedule" sample argument.
    std::vector<float> guidance_schedule;
    float slg_scale      = 0.0f;
    bool slg_uncond      = false;
    bool apg_enabled     = false;
    bool cfg_pp          = false;
    std::unique_ptr<vx::guidance::BaseGuidance> guider;
    std::unique_ptr<vx::guidance::SkipLayerGuidance> skip_layer_guidance;
    std::vector<int> slg_layers;  // the skip-layer guidance's list as evaluations take it
    std::vector<int> uncond_skip_layers{}; // the blocks the version's negative evaluation leaves out

    vx_sample::SampleCacheRuntime cache;
    vx::Tensor<float> denoised; // the latest denoised (or forecast) latent
    VeltrixGGML::SamplePreviewContext preview;
    int64_t step_timer = 0;

    // The evaluations number their prefix-cache keys (only a family record
    // with a prefix-cache key takes a number).
    bool number_prefix_cache = false;
    PrefixCacheKeys prefix_keys;

    // The steps of the sampled schedule: N = sigmas - 1.
    size_t steps() const { return sigmas.size() - 1; }
};

// One step: its inputs, the parameters every evaluation of it rewrites, the
// ControlNet residuals and the step-cache dispatcher.
struct SamplingStep {
    int step    = 0;
    float sigma = 0.0f;
    std::vector<float> timesteps;          // processed
    vx::Tensor<float> timesteps_tensor;    // [timesteps]
    vx::Tensor<float> unprocessed_tensor;  // with one timestep per latent cell: the step's own list
    DiffusionStepInputs inputs;
    vx::Tensor<float> x_in;
    DiffusionParams params;
    std::vector<vx::Tensor<float>> controls;
    bool controls_recomputed = false;
    vx_sample::SampleStepCacheDispatcher dispatcher;

    SamplingStep(vx_sample::SampleCacheRuntime& cache, int step_number, float step_sigma)
        : step(step_number), sigma(step_sigma), dispatcher(cache, step_number, step_sigma) {}
    SamplingStep(const SamplingStep&)            = delete;
    SamplingStep& operator=(const SamplingStep&) = delete;
};

// Makes the step's timesteps, scalings and one-element tensors and points the
// step's params at x_in and the timesteps. c_skip and c_out come in as the
// denoiser's and leave adjusted for a shifted timestep. False after an error
// line when the step cannot be evaluated.
bool prepare_step_inputs(SamplingPass& pass, SamplingStep& step, float c_in, float* c_skip, float* c_out);

// One evaluation of the network for condition c. concat, skip_layers and
// ref_latents replace the condition's own when given; a negative evaluation
// takes the unconditional IP-Adapter tokens. Empty after an error line.
vx::Tensor<float> evaluate_condition(SamplingPass& pass, SamplingStep& step, const VXCondition& c,
                                     const vx::Tensor<float>* concat, const std::vector<int>* skip_layers,
                                     const std::vector<vx::Tensor<float>>* ref_latents, bool negative);

// The positive condition and the pass's negative one as one batch of two; the
// output holds both along its last dimension. Empty when they cannot be
// batched (silently) or the run failed (after an error line).
vx::Tensor<float> evaluate_batched_conditions(SamplingPass& pass, SamplingStep& step, const VXCondition& positive,
                                              const vx::Tensor<float>* concat);

} // namespace vx::engine_sampling
