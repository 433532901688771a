// Condition evaluation of the generation context: the step inputs of one
// sampling step (model timesteps, shifted-timestep scalings, one-element
// tensors), the ControlNet residuals of a condition, one evaluation of the
// diffusion network for one condition, and the batched evaluation of the
// positive and negative conditions of the UNet versions.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "extensions/generation_extension.h"
#include "ggml.h"
#include "model/diffusion/control.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_batched_cfg.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_sampling_pass.h"
#include "registry/model_registry.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

// The residuals of the context's ControlNet for one condition; none on failure.
std::optional<std::vector<vx::Tensor<float>>> control_net_residuals(VeltrixGGML& context, const vx::Tensor<float>& x,
                                                                    const vx::Tensor<float>& hint,
                                                                    const vx::Tensor<float>& timesteps,
                                                                    const VXCondition& condition) {
    // Dereferences the ControlNet without a check; compute_sample_controls has already returned
    // when there is none.
    return EngineInternals::runners(context).control_net->compute(EngineInternals::compute(context).n_threads, x, hint,
                                                                  timesteps, condition.c_context, condition.c_global);
}

// value rounded to the nearest integer, halves away from zero, within [lo, hi].
long long round_clamped(double value, long long lo, long long hi) {
    // Only NaN differs from itself. It must be caught here because it would pass both range checks
    // below and reach the integer cast, which is undefined for it.
    if (!(value == value)) {
        return lo;
    }
    const double r = std::round(value);
    // The limits are compared as doubles before the cast, so infinities and huge values are
    // clamped and never converted out of range.
    if (r < (double)lo) {
        return lo;
    }
    if (r > (double)hi) {
        return hi;
    }
    return (long long)r;
}

} // namespace

// ---- step inputs --------------------------------------------------------------------------------

std::vector<float> VeltrixGGML::prepare_sample_timesteps(float sigma, int32_t shifted_timestep) {
    const float t = denoising_.denoiser->sigma_to_t(sigma);
    if (shifted_timestep >= 1) {
        // With shifted_timestep 500 and t 801 the product is 400.5, which rounds to 401. A shifted
        // timestep is returned as it is and skips the version's own form below.
        const long long shifted = round_clamped((double)shifted_timestep / 1000.0 * (double)t, 0, 999);
        LOG_VERBOSE("shifting timestep from %.2f to %lld (sigma: %.4f)", t, shifted, sigma);
        return {(float)shifted};
    }
    // For t = 750 the forms give 250 (Reversed), 0.25 (UnitReversed), 0.75 (Unit) and 750 (AsIs).
    switch (runners_.version.traits().timestep_input) {
        case TimestepInput::Reversed:
            return {1000.0f - t};
        case TimestepInput::UnitReversed:
            return {1.0f - t / 1000.0f};
        case TimestepInput::Unit:
            return {t / 1000.0f};
        case TimestepInput::AsIs:
            break;
    }
    return {t};
}

std::vector<float> VeltrixGGML::process_timesteps(const std::vector<float>& timesteps, const vx::Tensor<float>& latent,
                                                  const vx::Tensor<float>& denoise_mask, int step) {
    // A denoiser that sets the step's timesteps itself (from its last sigma list).
    std::vector<float> own = timesteps;
    if (denoising_.denoiser != nullptr && denoising_.denoiser->step_timesteps(step, &own)) {
        return own;
    }
    if (runners_.diffusion_model == nullptr || timesteps.empty()) {
        return timesteps;
    }
    const VideoInputs inputs = runners_.diffusion_model->video_inputs();
    // Only these two kinds of video input get one timestep per latent frame; other models keep the
    // list unchanged.
    if (inputs != VideoInputs::FirstLatentFrame && inputs != VideoInputs::Speech) {
        return timesteps;
    }
    // The third dimension counts the frames, and a latent of lower rank counts as one. Five frames
    // at timestep t give {t, t, t, t, t}.
    const int64_t frames = latent.dim() >= 3 ? latent.shape()[2] : 1;
    std::vector<float> result((size_t)std::max<int64_t>(frames, 0), timesteps.front());
    if (inputs == VideoInputs::FirstLatentFrame && !denoise_mask.empty() && denoise_mask.dim() >= 4 &&
        denoise_mask.shape()[2] == frames) {
        // Frames the mask keeps entirely (element (0, 0, i, 0) is 0) are clean: timestep 0.
        const int64_t frame_stride = denoise_mask.shape()[0] * denoise_mask.shape()[1];
        // One element per frame is read, at a stride of one mask plane: for a 64 x 64 mask, frame
        // 2 is read at index 8192. If only frame 0 is kept out of three, the result is {0, t, t}.
        for (int64_t i = 0; i < frames; i++) {
            if (denoise_mask.values()[(size_t)(i * frame_stride)] == 0.0f) {
                result[(size_t)i] = 0.0f;
            }
        }
    }
    return result;
}

void VeltrixGGML::adjust_sample_step_scalings(int32_t shifted_timestep, const std::vector<float>& timesteps,
                                              float c_in, float* c_skip, float* c_out) {
    GGML_ASSERT(c_skip != nullptr);
    GGML_ASSERT(c_out != nullptr);
    // Without a shift the caller's c_skip and c_out stay untouched, so they must already hold the
    // step's ordinary values.
    if (shifted_timestep < 1 || timesteps.empty()) {
        return;
    }
    const float t                    = std::round(timesteps.front());
    // The scalings belong to the noise level of the shifted timestep, while the input was scaled
    // with the step's own c_in. The ratio c_in / scaling[2] corrects c_skip for that: c_in 0.5
    // with scalings {1, -2, 0.25} gives c_skip 2 and c_out -2.
    const std::vector<float> scaling = denoising_.denoiser->get_scalings(denoising_.denoiser->t_to_sigma(t));
    GGML_ASSERT(scaling.size() == 3);
    *c_skip = c_in * scaling[0] / scaling[2];
    *c_out  = scaling[1];
}

void VeltrixGGML::compute_sample_controls(const vx::Tensor<float>& control_hint, const vx::Tensor<float>& x,
                                          const vx::Tensor<float>& timesteps, const VXCondition& condition,
                                          std::vector<vx::Tensor<float>>* controls) {
    GGML_ASSERT(controls != nullptr);
    controls->clear();
    if (control_hint.empty() || runners_.control_net == nullptr) {
        return;
    }
    std::optional<std::vector<vx::Tensor<float>>> residuals =
        control_net_residuals(*this, x, control_hint, timesteps, condition);
    // A failed run is logged but not reported to the caller: the list stays empty and the step
    // goes on without residuals.
    if (!residuals) {
        LOG_ERROR("controlnet compute failed");
        return;
    }
    *controls = std::move(*residuals);
}

namespace vx::engine_sampling {

// Fills the parts of the step that its conditions share, before any of them is evaluated;
// evaluate_condition then adds what differs per condition. False, after an error line, when the
// diffusion inputs cannot be prepared.
bool prepare_step_inputs(SamplingPass& pass, SamplingStep& step, float c_in, float* c_skip, float* c_out) {
    VeltrixGGML& context           = pass.context;
    const int32_t shifted_timestep = pass.settings.shifted_timestep;
    const std::vector<float> raw   = context.prepare_sample_timesteps(step.sigma, shifted_timestep);
    const ModelDefinition* record  = EngineInternals::runners(context).version.record();
    const CellTimestepsFn cell_fn  = record != nullptr ? record->step_fill.cell_timesteps : nullptr;
    // Per-cell timesteps need both a function in the model's record and a mask; otherwise
    // process_timesteps decides. The raw list is kept beside the per-cell one for the network's
    // video input.
    const bool cell_timesteps      = cell_fn != nullptr && !pass.denoise_mask.empty();
    if (cell_timesteps) {
        step.timesteps          = cell_fn(raw, pass.init_latent, pass.denoise_mask);
        step.unprocessed_tensor = vx::Tensor<float>::from_vector(raw);
    } else {
        step.timesteps = context.process_timesteps(raw, pass.init_latent, pass.denoise_mask, step.step);
    }
    step.timesteps_tensor = vx::Tensor<float>::from_vector(step.timesteps);
    // The scalings read only the first timestep. In the per-cell case that entry depends on the
    // mask, so the raw list is passed instead.
    context.adjust_sample_step_scalings(shifted_timestep, cell_timesteps ? raw : step.timesteps, c_in, c_skip, c_out);

    std::string error;
    if (!prepare_diffusion_step(pass.inputs, step.step, &step.inputs, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // These and the pointers below refer to members of step, so step must stay in place while its
    // inputs and params are in use. Refilling step.controls later keeps the address valid.
    step.inputs.controls        = &step.controls;
    step.inputs.video_timesteps = &step.unprocessed_tensor;

    // Starting from a fresh record keeps settings of an earlier step from leaking into this one.
    step.params                  = DiffusionParams();
    step.params.x                = &step.x_in;
    step.params.timesteps        = &step.timesteps_tensor;
    step.params.ref_image_params = pass.record.inputs.ref_image_params;
    return true;
}

// Evaluates one condition by rewriting the step's shared params, so the conditions of a step must
// run one after another. An empty result means the network failed.
vx::Tensor<float> evaluate_condition(SamplingPass& pass, SamplingStep& step, const VXCondition& c,
                                     const vx::Tensor<float>* concat, const std::vector<int>* skip_layers,
                                     const std::vector<vx::Tensor<float>>* ref_latents, bool negative) {
    VeltrixGGML& context = pass.context;
    ConditionEvaluation evaluation;
    evaluation.condition   = &c;
    evaluation.c_concat    = concat;
    evaluation.skip_layers = skip_layers;
    evaluation.ref_latents = ref_latents;
    evaluation.positive    = !negative;
    fill_diffusion_params(&step.params, pass.inputs, step.inputs, evaluation);

    vx::Tensor<float> output;
    // When the dispatcher answers, its output stands in for the network's: residuals, extension
    // hooks and after_condition are all skipped.
    if (step.dispatcher.before_condition(&c, step.x_in, &output)) {
        return output;
    }
    // The negative and image passes take the residuals of the negative condition.
    if (!pass.uncond.empty() && !step.controls_recomputed && (&c == &pass.uncond || &c == &pass.img_cond)) {
        // The condition is recognised by address, so a copy of pass.uncond would not match. The
        // new residuals replace those in step.controls, so the positive condition has to be
        // evaluated earlier in the step. The flag limits this to one run per step, even a failed
        // one.
        context.compute_sample_controls(pass.control_hint, step.x_in, step.timesteps_tensor, pass.uncond,
                                        &step.controls);
        step.controls_recomputed = true;
    }
    for (const auto& extension : EngineInternals::runners(context).extensions) {
        extension->before_diffusion(step.params, step.step);
    }
    if (pass.number_prefix_cache) {
        // Assigned after the extensions have run, so the keys are set on the params as the network
        // is about to receive them.
        pass.prefix_keys.assign(&step.params);
    }
    output = pass.runner.compute(EngineInternals::compute(context).n_threads, step.params);
    // Returning here keeps a failed result away from after_condition.
    if (output.empty()) {
        LOG_ERROR("diffusion model compute failed");
        return {};
    }
    step.dispatcher.after_condition(&c, step.x_in, output);
    return output;
}

// Evaluates both conditions in one network run. It calls neither the dispatcher nor the extension
// hooks, and step.controls must already hold the positive residuals. An empty result covers both a
// refused preparation, which logs nothing here, and a failed run.
vx::Tensor<float> evaluate_batched_conditions(SamplingPass& pass, SamplingStep& step, const VXCondition& positive,
                                              const vx::Tensor<float>* concat) {
    VeltrixGGML& context = pass.context;
    std::vector<vx::Tensor<float>> negative_controls;
    // The negative residuals go to a local list, so unlike in evaluate_condition the positive ones
    // in step.controls survive.
    context.compute_sample_controls(pass.control_hint, step.x_in, step.timesteps_tensor, pass.uncond,
                                    &negative_controls);
    BatchedCfgInputs batched;
    const BatchedCfgSide positive_side{&positive, concat, &step.controls};
    // The sides hold pointers, so negative_controls must live until the inputs are prepared and
    // used. The negative side is given no concat tensor of its own.
    const BatchedCfgSide negative_side{&pass.uncond, nullptr, &negative_controls};
    if (!prepare_batched_cfg(step.params, pass.inputs, positive_side, negative_side, &batched)) {
        return {};
    }
    vx::Tensor<float> output = pass.runner.compute(EngineInternals::compute(context).n_threads, batched.params);
    if (output.empty()) {
        LOG_ERROR("batched diffusion model compute failed");
    }
    return output;
}

} // namespace vx::engine_sampling
